#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "tests/support/RepeatedText.hpp"

#include <gtest/gtest.h>

#include <vector>

using testsupport::repeated;

// Every curly quote (and, for French, every guillemet and narrow space) is straightened, however
// many there are and however close together: a long text full of them is cleaned in one pass.
TEST(PocketTtsQuoteCleaning, EveryQuoteIsStraightenedHoweverManyThereAre) {
    using norvox::PocketTtsLanguage;
    struct Case {
        std::string text;
        PocketTtsLanguage language;
        std::string cleaned;
    };
    constexpr std::size_t count = 100000;
    const std::vector<Case> cases{
        {repeated("a\u2019\u2018", count), PocketTtsLanguage::english, repeated("a''", count)},
        {repeated("\u201Cb\u201D", count), PocketTtsLanguage::english, repeated("\"b\"", count)},
        {repeated("\u00ABc\u00A0d\u202F\u00BB", count), PocketTtsLanguage::french24L, repeated("\"c d \"", count)},
        {repeated("\u00ABc\u00BB", 3), PocketTtsLanguage::english, repeated("\u00ABc\u00BB", 3)},
    };
    for (const auto& row : cases) {
        const auto normalized = norvox::PocketTtsSynthesizer::normalizeText(row.text, true, row.language);
        EXPECT_EQ(normalized.text, row.cleaned) << row.cleaned.substr(0, 12);
    }
}
