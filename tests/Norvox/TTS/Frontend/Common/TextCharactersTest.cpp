#include "Norvox/TTS/Frontend/Common/TextCharacters.hpp"
#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The fast split must give exactly the break iterator's clusters, also where it has to hand over.
TEST(TextCharacters, SplitsAsTheBreakIteratorDoes) {
    for (const std::string& text : std::vector<std::string>{
             "", "你好，世界。", "iPhone 15", "nǐ hǎo", "ha\u030Co", "\r\n你", "ｶﾞ", "か\u3099", "👍🏽好",
             "\U0001F1EF\U0001F1F5", "한국어", "\xFF好", "〇〆〜", "\u00E9\u0301"}) {
        EXPECT_EQ(norvox::TextCharacters::split(text), platform::unicode::graphemeClusters(text)) << text;
    }
}

} // namespace
