/*
 * Turns a failure's case, text and code into the Russian message handed to the LocalizedError
 * base.
 */
#include "ParlixShell/Engines/TranscriberFailure.hpp"

namespace parlix {

// The base is initialised before the members, so describe() reads `text` before it is moved into
// text_.
TranscriberFailure::TranscriberFailure(Case failureCase, std::string text, int code)
    : LocalizedError(describe(failureCase, text, code)), case_(failureCase), text_(std::move(text)), code_(code) {}

std::string TranscriberFailure::describe(Case failureCase, const std::string& text, int code) {
    switch (failureCase) {
    case Case::model: return "модель: " + text;
    case Case::busy: return "движок: " + text;
    case Case::run: return "распознавание вернуло " + std::to_string(code);
    }
    return "распознавание не удалось";
}

} // namespace parlix
