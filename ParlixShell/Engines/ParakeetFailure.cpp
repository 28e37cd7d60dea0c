/*
 * Builds a Parakeet failure's Russian message once, at construction, for the base class to keep,
 * while the case, text and seconds stay readable on their own.
 */
#include "ParlixShell/Engines/ParakeetFailure.hpp"

namespace parlix {

ParakeetFailure::ParakeetFailure(Case failureCase, std::string text, long long seconds)
    : LocalizedError(describe(failureCase, text, seconds)), case_(failureCase), text_(std::move(text)),
      seconds_(seconds) {}

std::string ParakeetFailure::describe(Case failureCase, const std::string& text, long long seconds) {
    switch (failureCase) {
    case Case::notReady:
    case Case::run: return "parakeet: " + text;
    case Case::timeout: return "parakeet: модель не ответила за " + std::to_string(seconds) + " с";
    }
    // Reached only by a value outside the enum.
    return "parakeet: ошибка";
}

} // namespace parlix
