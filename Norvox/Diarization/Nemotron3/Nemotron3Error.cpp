/*
 * Builds the message of a Nemotron3Error by putting a prefix chosen by the case before the
 * payload, and keeps the case and the bare payload for callers.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"

namespace norvox {
namespace {

std::string describe(Nemotron3Error::Case errorCase, const std::string& text) {
    using Case = Nemotron3Error::Case;
    switch (errorCase) {
    case Case::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: " + text;
    case Case::inferenceFailed: return "Nemotron 3 diarization inference failed: " + text;
    case Case::invalidState: break;
    }
    return "Invalid Nemotron 3 diarization state: " + text;
}

} // namespace

// The base class initialises first, so describe reads `text` before it is moved into text_.
Nemotron3Error::Nemotron3Error(Case errorCase, std::string text)
    : platform::LocalizedError(describe(errorCase, text)), case_(errorCase), text_(std::move(text)) {}

} // namespace norvox
