/*
 * Sends written text through the grammars of seven languages and compares the whole spoken result
 * with an expected string. One test group per language, four for English, fixes its number, money,
 * date and unit readings, and a shared table then runs the same odd texts through all seven. The
 * last suite checks how many grammars a first request loads. That count belongs to the process, so
 * any earlier reading in the same process spoils it, and the suite skips itself in that case.
 */
#include "Lextide/src/fst/mod.hpp"
#include "tests/Lextide/FstReading.hpp"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using lextide::testing::fst;

// One row of a table: the input text and the full output expected for it, including the words and
// marks around the number.
struct Reading {
    const char* written;
    const char* spoken;
};

// Uses EXPECT rather than ASSERT, so a mismatch does not hide the rows after it. The message names
// the language and the written text, since the tables of several languages share inputs such as
// "21" and "105".
void expectReadings(const char* code, std::initializer_list<Reading> readings) {
    for (const auto& [written, spoken] : readings)
        EXPECT_EQ(fst(written, code), spoken) << code << ": " << written;
}

} // namespace

// A capitalised "Million" is no scale word, so "$5 Million" is read as plain "$5" and the word is
// left behind it: "five dollars Million". The number before a scale takes no "and": "$105 million"
// gives "one hundred five million dollars". The last row checks that two amounts and a year in one
// sentence are each found, with the brackets still attached.
TEST(FstGrammars, EnglishMoneyWithScales) {
    // Scaled amounts are read as numbers before their scale and always in the plural; the scale
    // words are case-sensitive, the letters are not.
    expectReadings("en", {
                             {"$5 million", "five million dollars"},
                             {"$5million", "five million dollars"},
                             {"$5M", "five million dollars"},
                             {"$5 M", "five million dollars"},
                             {"$5m", "five million dollars"},
                             {"$1k", "one thousand dollars"},
                             {"$5T", "five trillion dollars"},
                             {"$1 million", "one million dollars"},
                             {"$105 million", "one hundred five million dollars"},
                             {"$1,500 million", "one thousand five hundred million dollars"},
                             {"$2.5M", "two point five million dollars"},
                             {"$2.5 million", "two point five million dollars"},
                             {"$10.75B", "ten point seven five billion dollars"},
                             {"\u20AC1.25 billion", "one point two five billion euros"},
                             {"\u20AC3B", "three billion euros"},
                             {"\u00A31.5 thousand", "one point five thousand pounds"},
                             {"\u00A32M", "two million pounds"},
                             {"$5 Million", "five dollars Million"},
                             {"He paid \u20AC2.5M (about \u00A32M) in 2020.",
                              "He paid two point five million euros (about two million pounds) in twenty twenty."},
                         });
}

// The digits after the point decide between cents and a decimal reading. "$5.500" has only zeros
// past the second digit and is read as fifty cents, while "$5.125" has a third digit that counts
// and becomes "five point one two five dollars". Zero cents are not spoken, so "$0.00" and "$0"
// read alike.
TEST(FstGrammars, EnglishAmountsOfAnySize) {
    expectReadings("en", {
                             {"$0", "zero dollars"},
                             {"$0.00", "zero dollars"},
                             {"$10000", "ten thousand dollars"},
                             {"$1,000,000", "one million dollars"},
                             {"$2,000,050", "two million and fifty dollars"},
                             {"$1,000,000,000,000", "one trillion dollars"},
                             {"$1,005.50", "one thousand and five dollars fifty cents"},
                             {"$5.500", "five dollars fifty cents"},
                             {"$5.125", "five point one two five dollars"},
                             {"$1.001", "one point zero zero one dollars"},
                             {"$.125", "point one two five dollars"},
                             {"\u00A32.01", "two pounds one penny"},
                         });
}

// The teens take "th" whatever their last digit, so 111th and 112th are regular while 101st and
// 123rd follow the last digit. Thousands separators make no difference: "1000th" and "1,000th"
// give the same words. In 1,234,567th only the final "seven" changes, to "seventh".
TEST(FstGrammars, EnglishOrdinalsOfAnySize) {
    // The number is read without "and" and its last word made an ordinal; a suffix the number
    // does not take is said after the number, its digits from 100 on.
    expectReadings("en", {
                             {"0th", "zeroth"},
                             {"11th", "eleventh"},
                             {"100th", "one hundredth"},
                             {"101st", "one hundred first"},
                             {"111th", "one hundred eleventh"},
                             {"112th", "one hundred twelfth"},
                             {"123rd", "one hundred twenty third"},
                             {"1000th", "one thousandth"},
                             {"1,000th", "one thousandth"},
                             {"1,001st", "one thousand first"},
                             {"1,000,000th", "one millionth"},
                             {"1,234,567th", "one million two hundred thirty four thousand five hundred sixty seventh"},
                             {"1,000,000,000,000th", "one trillionth"},
                             {"22th", "twenty two th"},
                             {"3th", "three th"},
                             {"101th", "one zero one th"},
                             {"It was the 100th time, the 101st try.",
                              "It was the one hundredth time, the one hundred first try."},
                         });
}

// The word "and" appears only inside the last group of three digits. In "105,105" the thousands
// are "one hundred five" and the rest is "one hundred and five". A last group that is a round
// hundred takes none, as in "two million one hundred", and neither does the lone "one" after the
// quintillions.
TEST(FstGrammars, EnglishCardinalsUpToQuintillions) {
    // The 21-digit row is larger than an unsigned 64-bit integer can hold, so the number has to be
    // read from its digits and not through a machine integer.
    expectReadings("en",
                   {
                       {"105,105", "one hundred five thousand one hundred and five"},
                       {"2,000,100", "two million one hundred"},
                       {"1,000,000,000,000", "one trillion"},
                       {"-1,000,000,000,000", "minus one trillion"},
                       {"1,234,567,890,123", "one trillion two hundred thirty four billion five hundred sixty seven "
                                             "million eight hundred ninety thousand one hundred and twenty three"},
                       {"1,000,000,000,000,000", "one quadrillion"},
                       {"999,000,000,000,000,000,001", "nine hundred ninety nine quintillion one"},
                       // Decimals read their whole part without "and"; bare years as years.
                       {"105.5", "one hundred five point five"},
                       {"105 million", "one hundred five million"},
                       {"2019", "twenty nineteen"},
                       {"2005", "two thousand five"},
                   });
}

// The dot groups thousands and the comma marks decimals, the reverse of English: "1.234.567" is
// one whole number and "3,25" is "drei Komma zwei fünf". The dot also separates dates, day first,
// with or without leading zeros, and the ISO form gives the same words. "Eins" shortens to "ein"
// before a unit.
TEST(FstGrammars, German) {
    // The date keeps one fixed form even after "am", since the grammar does not inflect it for the
    // sentence. The last row has two spaces in its input and one in its output: runs of spaces
    // collapse even when no number is present.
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

// Numbers ending in one shorten before a noun and before "mil": "21" alone is "veintiuno", but "21
// €" is "veintiún euros" and "101.000" is "ciento un mil". "Cien" stands only for exactly 100
// here; 105 uses "ciento".
TEST(FstGrammars, Spanish) {
    // Slashed dates are read day first, so "05/03/2024" is 5 March, the same as "2024-03-05". The
    // sentence rows check that the opening "¿" stays attached to its word.
    expectReadings("es",
                   {
                       {"21", "veintiuno"},
                       {"100", "cien"},
                       {"105", "ciento cinco"},
                       {"21 €", "veintiún euros"},
                       {"1 €", "un euro"},
                       {"5,50 €", "cinco euros con cincuenta céntimos"},
                       {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
                       {"101.000", "ciento un mil"},
                       {"3,5", "tres coma cinco"},
                       {"50 %", "cincuenta por ciento"},
                       {"2,5 km", "dos coma cinco kilómetros"},
                       {"05/03/2024", "cinco de marzo de dos mil veinticuatro"},
                       {"2024-03-05", "cinco de marzo de dos mil veinticuatro"},
                       {"Pagué 5,50 € el 05/03/2024, ¿vale?",
                        "Pagué cinco euros con cincuenta céntimos el cinco de marzo de dos mil veinticuatro, ¿vale?"},
                       {"Hola, ¿qué tal?", "Hola, ¿qué tal?"},
                   });
}

// The plural "s" depends on what follows. "Quatre-vingts" has it at the end of a number (80, 280)
// and loses it before "mille" (80000), while "deux cents millions" keeps it because "million" is a
// noun.
TEST(FstGrammars, French) {
    // Spaces group thousands here, so "1 234 567" must be taken as one number and not three. Only
    // the first of the month is an ordinal: "premier mars", but "cinq mars". The space before the
    // question mark in the last row is kept, as French spelling wants it.
    expectReadings("fr",
                   {
                       {"71", "soixante et onze"},
                       {"80", "quatre-vingts"},
                       {"Il a 80 ans.", "Il a quatre-vingts ans."},
                       {"80000", "quatre-vingt mille"},
                       {"280", "deux cent quatre-vingts"},
                       {"200000000", "deux cents millions"},
                       {"1 234 567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
                       {"3,5", "trois virgule cinq"},
                       {"1 €", "un euro"},
                       {"5,50 €", "cinq euros et cinquante centimes"},
                       {"50 %", "cinquante pour cent"},
                       {"25 °C", "vingt-cinq degrés Celsius"},
                       {"01/03/2024", "premier mars deux mille vingt-quatre"},
                       {"2024-03-05", "cinq mars deux mille vingt-quatre"},
                       {"J'ai payé 5,50 € le 05/03/2024 pour 2 kg.",
                        "J'ai payé cinq euros et cinquante centimes le cinq mars deux mille vingt-quatre pour deux "
                        "kilogrammes."},
                       {"Bonjour, ça va ?", "Bonjour, ça va ?"},
                   });
}

// Large numbers are named by lakh and crore, whatever the placing of the commas: "12,34,567" and
// "1,234,567" give the same words. Years from the 1900s are read in hundreds (1947 is nineteen
// hundred forty-seven), while 2024 is read as two thousand twenty-four.
TEST(FstGrammars, Hindi) {
    // One rupee takes the singular and larger amounts the plural, with paise added after the
    // rupees for "₹5.50".
    expectReadings(
        "hi", {
                  {"21", "इक्कीस"},
                  {"105", "एक सौ पाँच"},
                  {"12,34,567", "बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ"},
                  {"1,234,567", "बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ"},
                  {"10000000", "एक करोड़"},
                  {"3.5", "तीन दशमलव पाँच"},
                  {"₹1", "एक रुपया"},
                  {"₹5.50", "पाँच रुपये पचास पैसे"},
                  {"50%", "पचास प्रतिशत"},
                  {"05/03/2024", "पाँच मार्च दो हज़ार चौबीस"},
                  {"15/08/1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
                  {"2024-03-05", "पाँच मार्च दो हज़ार चौबीस"},
                  // The danda after a class stays attached to it.
                  {"05/03/2024 को ₹500 दिए, 2 kg मिला।", "पाँच मार्च दो हज़ार चौबीस को पाँच सौ रुपये दिए, दो किलोग्राम मिला।"},
                  {"मेरे पास ₹500। ठीक है।", "मेरे पास पाँच सौ रुपये। ठीक है।"},
                  {"नमस्ते, दुनिया!", "नमस्ते, दुनिया!"},
              });
}

// Numbers group by ten thousand: 1,234,567 is 123 times 万 plus 4567. A leading thousand drops its
// 一 ("1,000円" gives 千円), but it stays before 万 (一千万) and after it (一万一千). Skipped places are not
// spoken, so 105 is 百五.
TEST(FstGrammars, Japanese) {
    // The space inside "日本 語です。" disappears, because output tokens are joined without a separator.
    // A space in the expected text of this table would therefore be wrong.
    expectReadings("ja",
                   {
                       {"105", "百五"},
                       {"2024", "二千二十四"},
                       {"1,234,567", "百二十三万四千五百六十七"},
                       {"11000", "一万一千"},
                       {"10000000", "一千万"},
                       {"123456789", "一億二千三百四十五万六千七百八十九"},
                       {"3.5", "三点五"},
                       {"¥500", "五百円"},
                       {"1,000円", "千円"},
                       {"3.5%", "三点五パーセント"},
                       {"2024年3月5日", "二千二十四年三月五日"},
                       {"2024-03-05", "二千二十四年三月五日"},
                       // Numbers stand inside a run of text; tokens join without spaces.
                       {"2024年3月5日に500円で2 kgを買った。", "二千二十四年三月五日に五百円で二キログラムを買った。"},
                       {"日本 語です。", "日本語です。"},
                   });
}

// Unlike in Japanese, a gap between digits is spoken as one 零, however many zeros it covers: 105
// is 一百零五 and 100005000 is 一亿零五千. Ten is 十 at the start of a number (15) but 一十 after a hundred
// (115).
TEST(FstGrammars, Chinese) {
    // Money splits the decimals into 角 and 分, so 5.50 ends in 五角 and 5.05 needs 零 before 五分. The
    // percent phrase moves in front of the number, and years are read digit by digit.
    expectReadings("zh", {
                             {"105", "一百零五"},
                             {"15", "十五"},
                             {"115", "一百一十五"},
                             {"10500", "一万零五百"},
                             {"100005000", "一亿零五千"},
                             {"1,234,567", "一百二十三万四千五百六十七"},
                             {"0.5", "零点五"},
                             {"¥5.50", "五元五角"},
                             {"5.05元", "五元零五分"},
                             {"3.5%", "百分之三点五"},
                             {"25°C", "二十五摄氏度"},
                             {"2024年3月5日", "二零二四年三月五日"},
                             {"2024-03-05", "二零二四年三月五日"},
                             {"2024年3月5日，我花了¥5.50买了2 kg苹果，涨了3.5%。",
                              "二零二四年三月五日，我花了五元五角买了二公斤苹果，涨了百分之三点五。"},
                             {"你好，世界！", "你好，世界！"},
                         });
}

// Texts no class reads whole, read by every language: the parts a class takes, the marks and
// letters left as they stand, and the choice between readings of equal length, as the search
// over the grammars gives them.
TEST(FstGrammars, EveryLanguageReadsOddTextsAsBefore) {
    // The order here is the order of the columns in the table below, matched by index alone. A new
    // language needs its code, a larger array size in both places and a reading in the same
    // position of each row.
    constexpr std::array<const char*, 7> codes{"en", "de", "es", "fr", "hi", "ja", "zh"};
    struct Row {
        const char* written;
        // A row with fewer than seven readings still compiles and leaves null pointers at the end,
        // so count the entries when editing.
        std::array<const char*, 7> spoken; // in the order of `codes`
    };
    // The same text can split differently by language. "1.000" is a thousand in German, Spanish
    // and French, where the dot groups digits, and a decimal in the other four. "05.03.2024" is a
    // date only in German. "1990s" stays whole in the languages written with spaces, while
    // Japanese and Chinese read a number inside a run of text and leave the "s". In "--5" the
    // first hyphen stays as a mark and the second is read as the minus sign.
    const Row rows[] = {
        {"1001", {"ten oh one", "eintausendeins", "mil uno", "mille un", "एक हज़ार एक", "千一", "一千零一"}},
        {"12345",
         {"one two three four five", "zwölftausenddreihundertfünfundvierzig", "doce mil trescientos cuarenta y cinco",
          "douze mille trois cent quarante-cinq", "बारह हज़ार तीन सौ पैंतालीस", "一万二千三百四十五",
          "一万二千三百四十五"}},
        {"+5", {"+five", "+fünf", "+cinco", "+cinq", "+पाँच", "+五", "+五"}},
        {"3,5",
         {"three,five", "drei Komma fünf", "tres coma cinco", "trois virgule cinq", "तीन,पाँच", "三,五", "三,五"}},
        {"1.000",
         {"one point zero zero zero", "eintausend", "mil", "mille", "एक दशमलव शून्य शून्य शून्य", "一点〇〇〇",
          "一点零零零"}},
        {"12.34.56",
         {"twelve. thirty four point five six", "zwölf.vierunddreißig.sechsundfünfzig",
          "doce.treinta y cuatro.cincuenta y seis", "douze.trente-quatre.cinquante-six", "बारह. चौंतीस दशमलव पाँच छह",
          "十二点三四点五六", "十二点三四点五六"}},
        {"10/3", {"ten thirds", "zehn/drei", "diez/tres", "dix/trois", "दस/तीन", "十/三", "十/三"}},
        {"$1,234.56",
         {"one thousand two hundred and thirty four dollars fifty six cents",
          "$eins Komma zwei drei vier.sechsundfünfzig", "$uno coma dos tres cuatro.cincuenta y seis",
          "$un virgule deux trois quatre.cinquante-six", "$एक हज़ार दो सौ चौंतीस दशमलव पाँच छह", "$千二百三十四点五六",
          "$一千二百三十四点五六"}},
        {"¥5.50", {"¥5.fifty", "¥5.fünfzig", "¥5.cincuenta", "¥5.cinquante", "¥5.पचास", "¥五点五〇", "五元五角"}},
        {"5 km/h",
         {"five kilometers per hour", "fünf Kilometer/h", "cinco kilómetros/h", "cinq kilomètres/h", "पाँच किलोमीटर/h",
          "五キロメートル/h", "五公里/h"}},
        {"25:99",
         {"twenty five:ninety nine", "fünfundzwanzig:neunundneunzig", "veinticinco:noventa y nueve",
          "vingt-cinq:quatre-vingt-dix-neuf", "पच्चीस:निन्यानबे", "二十五:九十九", "二十五:九十九"}},
        {"05.03.2024",
         {"zero five.zero three.twenty twenty four", "fünfter März zweitausendvierundzwanzig",
          "05.03.dos mil veinticuatro", "05.03.deux mille vingt-quatre", "05.03.दो हज़ार चौबीस", "零五点〇三点二〇二四",
          "零五点零三点二零二四"}},
        {"22th", {"twenty two th", "22th", "22th", "22th", "22th", "二十二th", "二十二th"}},
        {"1990s", {"1990s", "1990s", "1990s", "1990s", "1990s", "千九百九十s", "一千九百九十s"}},
        {"--5", {"- minus five", "- minus fünf", "- menos cinco", "- moins cinq", "- ऋण पाँच", "-マイナス五", "-负五"}},
        {"1e5", {"1e5", "1e5", "1e5", "1e5", "1e5", "一e五", "一e五"}},
        {"mixed 5 text, with 3/4 and 2.5%; ok?",
         {"mixed five text, with three quarters and two point five%; ok?",
          "mixed fünf text, with drei/vier and zwei.fünf Prozent; ok?",
          "mixed cinco text, with tres/cuatro and dos.cinco por ciento; ok?",
          "mixed cinq text, with trois/quatre and deux.cinq pour cent; ok?",
          "mixed पाँच text, with तीन/चार and दो दशमलव पाँच प्रतिशत; ok?", "mixed五text, with三/四and二点五パーセント; ok?",
          "mixed五text, with三/四and百分之二点五; ok?"}},
    };
    // Prints the language code with the text, because one row stands for seven separate checks.
    for (const auto& [written, spoken] : rows)
        for (std::size_t i = 0; i < codes.size(); ++i)
            EXPECT_EQ(fst(written, codes[i]), spoken[i]) << codes[i] << ": " << written;
}

// Loads are counted per process: ctest runs each test in a process of its own; a run of the
// whole executable in one process skips this.
class FstFirstRequest : public testing::TestWithParam<std::pair<const char*, std::size_t>> {};

// Makes two requests in one language and reads the load count after each, so it covers both what
// the first request loads and that the second loads nothing more.
TEST_P(FstFirstRequest, LoadsOnlyTheLanguagesGrammars) {
    // This must come before the first call of `fst`, which itself loads grammars. A count above
    // zero would make the exact comparisons below meaningless, so the test is skipped and not
    // failed.
    if (lextide::fst::grammars_loaded() != 0) GTEST_SKIP() << "grammars were loaded by an earlier test";
    const auto [code, grammars] = GetParam();
    // Only the presence of a reading matters here; the words are checked by the language tests
    // above.
    EXPECT_TRUE(fst("1", code));
    EXPECT_EQ(lextide::fst::grammars_loaded(), grammars);
    EXPECT_TRUE(fst("2", code));
    // A different text in the same language must reuse the loaded grammars. If they were loaded
    // again, the count would rise above the expected number.
    EXPECT_EQ(lextide::fst::grammars_loaded(), grammars);
}

// Each pair holds a language code and the number of grammars its first request should load: three
// for Hindi, two for the others. A language that gains or loses a grammar needs its number changed
// here. English is not in this list.
INSTANTIATE_TEST_SUITE_P(Languages, FstFirstRequest,
                         testing::Values(std::pair{"de", 2u}, std::pair{"es", 2u}, std::pair{"fr", 2u},
                                         std::pair{"hi", 3u}, std::pair{"ja", 2u}, std::pair{"zh", 2u}));
