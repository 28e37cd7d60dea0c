/*
 * Tests that the language recognizer names the main language of a sentence as a short code, and
 * gives no answer for text that shows none. The first test runs a table of one sentence per
 * language; the second feeds it text it must decline.
 */
#include "platform/langid/Cld2LanguageRecognizer.hpp"

#include <gtest/gtest.h>

using platform::langid::Cld2LanguageRecognizer;

namespace {

struct Sample {
    const char* text;
    const char* language;
};

// Ordinary dictated sentences in languages the translator serves.
const Sample samples[] = {
    {"I will be a little late for the meeting tomorrow morning, please start without me.", "en"},
    {"Я немного опоздаю на встречу завтра утром, начинайте без меня, пожалуйста.", "ru"},
    {"אני אאחר קצת לפגישה מחר בבוקר, בבקשה תתחילו בלעדיי.", "he"},
    {"Ich komme morgen früh etwas zu spät zum Treffen, bitte fangt ohne mich an.", "de"},
    {"Я трохи запізнюся на зустріч завтра вранці, будь ласка, починайте без мене.", "uk"},
    {"Yarın sabahki toplantıya biraz geç kalacağım, lütfen bensiz başlayın.", "tr"},
    {"我明天早上开会会晚到一点，请你们先开始，不用等我。", "zh"},
    {"明日の朝の会議に少し遅れますので、先に始めてください。", "ja"},
    {"내일 아침 회의에 조금 늦을 것 같으니 저 없이 먼저 시작하세요.", "ko"},
    {"سأتأخر قليلا عن الاجتماع صباح الغد، من فضلكم ابدأوا بدوني.", "ar"},
};

} // namespace

TEST(Cld2LanguageRecognizer, NamesTheLanguageOfOrdinarySentences) {
    Cld2LanguageRecognizer recognizer;
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.text);
        auto language = recognizer.dominantLanguage(sample.text);
        // Guards the dereference below. Without a "-" `find` returns `npos`, and `substr` then
        // keeps the whole code, so "zh" and "zh-Hant" both compare as "zh".
        ASSERT_TRUE(language.has_value());
        // Chinese may come with a script suffix; callers take the part before "-".
        EXPECT_EQ(language->substr(0, language->find('-')), sample.language);
    }
}

TEST(Cld2LanguageRecognizer, TextWithoutLanguageGetsNoAnswer) {
    Cld2LanguageRecognizer recognizer;
    // The last text has readable English words between bytes that are not valid UTF-8, and still
    // must get no answer.
    for (const char* text : {"", "12345 67 ... !!!", "\xff\xfe not valid UTF-8 \xc3"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(recognizer.dominantLanguage(text), std::nullopt);
    }
}
