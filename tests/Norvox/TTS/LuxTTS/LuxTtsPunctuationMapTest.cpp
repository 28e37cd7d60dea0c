#include "Norvox/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

} // namespace

// Full-width marks become their ASCII forms however many stand side by side, in one pass over
// a long text.
TEST(LuxTtsPunctuationMap, EveryWideMarkIsMappedHoweverManyThereAre) {
    constexpr std::size_t count = 100000;
    EXPECT_EQ(norvox::LuxTtsEnglishNormalizer::mapPunctuations(repeated("a\uFF0C\u3002\uFF01", count)),
              repeated("a,.!", count));
    EXPECT_EQ(norvox::LuxTtsEnglishNormalizer::mapPunctuations(repeated("\u2018\uFF1F", count)), repeated("'?", count));
}
