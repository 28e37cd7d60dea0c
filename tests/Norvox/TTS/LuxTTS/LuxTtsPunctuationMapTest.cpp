#include "Norvox/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

#include "tests/support/RepeatedText.hpp"

#include <gtest/gtest.h>

using testsupport::repeated;

// Full-width marks become their ASCII forms however many stand side by side, in one pass over
// a long text.
TEST(LuxTtsPunctuationMap, EveryWideMarkIsMappedHoweverManyThereAre) {
    constexpr std::size_t count = 100000;
    EXPECT_EQ(norvox::LuxTtsEnglishNormalizer::mapPunctuations(repeated("a\uFF0C\u3002\uFF01", count)),
              repeated("a,.!", count));
    EXPECT_EQ(norvox::LuxTtsEnglishNormalizer::mapPunctuations(repeated("\u2018\uFF1F", count)), repeated("'?", count));
}
