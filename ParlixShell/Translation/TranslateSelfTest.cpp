#include "ParlixShell/Translation/TranslateSelfTest.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/core/Environment.hpp"

#include <cstdio>
#include <cstdlib>

namespace parlix {

const std::array<TranslateSelfTest::Case, 2>& TranslateSelfTest::cases() {
    // The expected texts must match the pinned kit word for word; they are to be confirmed
    // against it when the kit's manifest is pinned.
    static const std::array<Case, 2> list{{
        {"Завтра утром я позвоню врачу и запишусь на приём.", "מחר בבוקר אתקשר לרופא ואקבע תור."},
        {"Пожалуйста, купи хлеб и молоко по дороге домой.", "בבקשה תקנה לחם וחלב בדרך הביתה."},
    }};
    return list;
}

bool TranslateSelfTest::isRequested() { return platform::Environment::isSet("PARLIX_MT_SELFTEST"); }

int TranslateSelfTest::runCases(Translator& translator) {
    say("самопроверка перевода: комплект " +
        (translator.kitPresent() ? std::string("на месте") : "ОТСУТСТВУЕТ — " + translator.kitFolder().string()));
    const auto count = std::to_string(cases().size());
    int failures = 0;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const auto& testCase = cases()[i];
        const auto prefix = "самопроверка " + std::to_string(i + 1) + "/" + count;
        auto outcome = translator.translate(testCase.source, "he");
        if (outcome.kind == TranslatorOutcome::Kind::unavailable) {
            say(prefix + ": отказ — " + outcome.text);
            ++failures;
        } else if (outcome.text == testCase.expected) {
            say(prefix + ": иврит совпал с эталоном дословно");
        } else {
            say(prefix + ": РАСХОЖДЕНИЕ — получено «" + loggable(outcome.text) + "»");
            ++failures;
        }
    }
    say("самопроверка перевода: провалов " + std::to_string(failures) + " из " + count);
    return failures == 0 ? 0 : 1;
}

void TranslateSelfTest::run(Translator& translator) {
    const int status = runCases(translator);
    // Ends at once: this runs beside the main loop and other threads, which must not see the
    // process's objects destroyed under them. The log is written unbuffered; stdio is flushed.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace parlix
