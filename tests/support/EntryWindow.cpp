/*
 * Drives the entry window program from a test: the options become command-line arguments, and its
 * standard output is read back line by line. Both readers consume lines from that one stream, so
 * waitUntilReady() comes first and drops any text reports that precede "ready".
 */
#include "tests/support/EntryWindow.hpp"

#include "tests/support/BuildLocations.hpp"

#include <chrono>

namespace testsupport {
namespace {

std::vector<std::string> argumentsOf(const EntryWindow::Options& options) {
    // The program reads its arguments in pairs, so each option needs exactly one value after it.
    std::vector<std::string> arguments{"--text",     options.text,
                                       "--caret",    std::to_string(options.caret),
                                       "--hidden",   options.hidden ? "1" : "0",
                                       "--editable", options.editable ? "1" : "0"};
    if (options.clipboard) {
        arguments.emplace_back("--clipboard");
        arguments.push_back(*options.clipboard);
    }
    return arguments;
}

} // namespace

EntryWindow::EntryWindow(const Options& options)
    : program_(entryWindowProgram(), argumentsOf(options), options.environment) {}

bool EntryWindow::waitUntilReady(double seconds) {
    // One deadline covers all lines read, so unrelated output cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        auto line = program_.nextLine(left);
        if (!line) return false;
        if (*line == "ready") return true;
    }
}

std::optional<std::string> EntryWindow::nextText(double seconds) {
    auto line = program_.nextLine(seconds);
    while (line && !line->starts_with("text "))
        line = program_.nextLine(seconds);
    if (!line) return std::nullopt;
    // Drops the five characters of "text "; an emptied entry gives an empty string, not nullopt.
    return line->substr(5);
}

} // namespace testsupport
