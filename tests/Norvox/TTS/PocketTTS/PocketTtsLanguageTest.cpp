/*
 * Pins the raw value of each language pack, which serves both as the exact text it is parsed from
 * and as its folder name under v2.1, along with the layer count and the names that placements and
 * precisions print.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include "Norvox/Hub/PocketTtsModelPlacement.hpp"
#include "Norvox/Hub/PocketTtsPrecision.hpp"

#include <gtest/gtest.h>

using norvox::PocketTtsLanguage;

TEST(PocketTtsLanguage, EveryPackRoundTripsWithItsDepthAndFolder) {
    for (auto language : norvox::allPocketTtsLanguages) {
        const std::string raw(rawValue(language));
        SCOPED_TRACE(raw);
        EXPECT_EQ(norvox::pocketTtsLanguageFromRawValue(raw), language);
        // The suffix alone tells the depth, so a pack added to the list has to follow the same
        // naming.
        EXPECT_EQ(transformerLayers(language), raw.ends_with("_24l") ? 24 : 6);
        EXPECT_EQ(repoSubdirectory(language), "v2.1/" + raw);
    }
    // The loop only compares values with rawValue itself, so a misspelt raw value would pass
    // there; these literals catch it.
    EXPECT_EQ(rawValue(PocketTtsLanguage::french24L), "french_24l");
    EXPECT_EQ(repoSubdirectory(PocketTtsLanguage::portuguese24L), "v2.1/portuguese_24l");
}

TEST(PocketTtsLanguage, OnlyExactRawValuesNameAPack) {
    // Matching neither trims spaces nor ignores case, and a folder path is not accepted for a
    // name.
    for (const char* text : {"french", "English", "english ", "", "spanish_24L", "v2.1/english"}) {
        EXPECT_EQ(norvox::pocketTtsLanguageFromRawValue(text), std::nullopt) << text;
    }
}

TEST(PocketTtsHubChoices, CaseNamesForLogs) {
    using norvox::PocketTtsModelPlacement;
    using norvox::PocketTtsPrecision;
    EXPECT_EQ(caseName(PocketTtsPrecision::fp16), "fp16");
    EXPECT_EQ(caseName(PocketTtsPrecision::int8), "int8");
    EXPECT_EQ(caseName(PocketTtsModelPlacement::gpu), "gpu");
    EXPECT_EQ(caseName(PocketTtsModelPlacement::ane), "ane");
    EXPECT_EQ(caseName(PocketTtsModelPlacement::aneState), "aneState");
    // The raw value differs from the case name here, so the two are not interchangeable.
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
}
