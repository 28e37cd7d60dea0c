#pragma once

#include <array>
#include <string>

namespace parlix {

class Translator;

// A start-up mode that translates two reference sentences from Russian to Hebrew, logs a
// verdict for each and ends the process: exit status 0 when both came out exactly as
// expected, 1 otherwise. Chosen by the environment variable PARLIX_MT_SELFTEST.
class TranslateSelfTest {
public:
    struct Case {
        std::string source;   // an ordinary dictated Russian sentence
        std::string expected; // the exact Hebrew text the installed kit gives for it
    };

    TranslateSelfTest() = delete;

    static const std::array<Case, 2>& cases();
    // Whether PARLIX_MT_SELFTEST is present in the environment, whatever its value.
    static bool isRequested();
    // Runs the cases on `translator`, logging through say(); returns the exit status.
    static int runCases(Translator& translator);
    // Runs the cases on `translator` and ends the process with their status.
    [[noreturn]] static void run(Translator& translator);
};

} // namespace parlix
