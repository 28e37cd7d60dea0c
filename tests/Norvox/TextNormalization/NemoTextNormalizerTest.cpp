/*
 * Checks that written numbers become words by the rules of the language passed in, and that
 * language codes survive the round trip through rawValue() and language().
 */
#include "Norvox/TextNormalization/NemoTextNormalizer.hpp"

#include <gtest/gtest.h>

using norvox::NemoTextNormalizer;
using Language = NemoTextNormalizer::Language;

TEST(NemoTextNormalizer, PassesTheLanguageCode) {
    EXPECT_EQ(NemoTextNormalizer::normalize("21", Language::german), "einundzwanzig");
    EXPECT_EQ(NemoTextNormalizer::normalize("I have $5.", Language::english), "I have five dollars.");
    EXPECT_EQ(NemoTextNormalizer::normalize("105", Language::mandarin), "一百零五");
    // Text that is not valid UTF-8 comes back whole, including the 5 that could have been spelled
    // out.
    const std::string invalid = "5 \xFF";
    EXPECT_EQ(NemoTextNormalizer::normalize(invalid, Language::german), invalid);
    EXPECT_TRUE(NemoTextNormalizer::isAvailable());
}

TEST(NemoTextNormalizer, RawValuesAreExact) {
    for (auto language : {Language::english, Language::mandarin, Language::japanese, Language::french,
                          Language::spanish, Language::german, Language::hindi})
        EXPECT_EQ(NemoTextNormalizer::language(NemoTextNormalizer::rawValue(language)), language);
    EXPECT_EQ(NemoTextNormalizer::rawValue(Language::mandarin), "zh");
    // Codes match by exact spelling: no case folding, no region suffix and no second name for zh.
    for (const char* raw : {"EN", "en-US", "", "cn"})
        EXPECT_EQ(NemoTextNormalizer::language(raw), std::nullopt) << raw;
}
