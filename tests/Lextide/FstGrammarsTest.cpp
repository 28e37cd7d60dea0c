#include "Lextide/include/lextide.h"
#include "Lextide/src/fst/mod.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace {

std::optional<std::string> fst(const std::string& text, const char* code) {
    std::unique_ptr<char, decltype(&nemo_free_string)> result(nemo_tn_fst(text.c_str(), code), nemo_free_string);
    if (!result) return std::nullopt;
    return std::string(result.get());
}

struct Reading {
    const char* written;
    const char* spoken;
};

void expectReadings(const char* code, std::initializer_list<Reading> readings) {
    for (const auto& [written, spoken] : readings)
        EXPECT_EQ(fst(written, code), spoken) << code << ": " << written;
}

} // namespace

TEST(FstGrammars, German) {
    expectReadings("de",
                   {
                       {"21", "einundzwanzig"},
                       {"5 €", "fünf Euro"},
                       {"1 €", "ein Euro"},
                       {"5,50 €", "fünf Euro und fünfzig Cent"},
                       {"1.234.567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
                       {"101", "einhunderteins"},
                       {"3,25", "drei Komma zwei fünf"},
                       {"50 %", "fünfzig Prozent"},
                       {"25 °C", "fünfundzwanzig Grad Celsius"},
                       {"1 km", "ein Kilometer"},
                       {"05.03.2024", "fünfter März zweitausendvierundzwanzig"},
                       {"2024-03-05", "fünfter März zweitausendvierundzwanzig"},
                       {"1.5.1999", "erster Mai neunzehnhundertneunundneunzig"},
                       {"Ich zahle am 05.03.2024 genau 5,50 € für 2 kg.",
                        "Ich zahle am fünfter März zweitausendvierundzwanzig genau fünf Euro und fünfzig Cent für "
                        "zwei Kilogramm."},
                       {"Hallo  Welt, wie geht's?", "Hallo Welt, wie geht's?"},
                   });
}

// Loads are counted per process: ctest runs each test in a process of its own; a run of the
// whole executable in one process skips this.
class FstFirstRequest : public testing::TestWithParam<std::pair<const char*, std::size_t>> {};

TEST_P(FstFirstRequest, LoadsOnlyTheLanguagesGrammars) {
    if (lextide::fst::grammars_loaded() != 0) GTEST_SKIP() << "grammars were loaded by an earlier test";
    const auto [code, grammars] = GetParam();
    EXPECT_TRUE(fst("1", code));
    EXPECT_EQ(lextide::fst::grammars_loaded(), grammars);
    EXPECT_TRUE(fst("2", code));
    EXPECT_EQ(lextide::fst::grammars_loaded(), grammars);
}

INSTANTIATE_TEST_SUITE_P(Languages, FstFirstRequest,
                         testing::Values(std::pair{"de", 2u}, std::pair{"es", 2u}, std::pair{"fr", 2u},
                                         std::pair{"hi", 3u}, std::pair{"ja", 2u}, std::pair{"zh", 2u}));
