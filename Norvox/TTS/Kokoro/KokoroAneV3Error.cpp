/*
 * Builds the back end's errors: each factory pairs a case with its text, and the constructor forms
 * the full message from both.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"

namespace norvox {
namespace {

std::string describe(KokoroAneV3Error::Case errorCase, const std::string& payload) {
    switch (errorCase) {
    case KokoroAneV3Error::Case::invalidInput: return "Invalid input: " + payload;
    case KokoroAneV3Error::Case::missingOutput: return "Missing model output: " + payload;
    case KokoroAneV3Error::Case::missingModel: return "Missing model: " + payload;
    }
    // Reached only for a value outside the three enumerators.
    return payload;
}

} // namespace

// The base class is initialised before the members, so describe reads the payload before it is
// moved from.
KokoroAneV3Error::KokoroAneV3Error(Case errorCase, std::string payload)
    : LocalizedError(describe(errorCase, payload)), case_(errorCase), payload_(std::move(payload)) {}

KokoroAneV3Error KokoroAneV3Error::invalidInput(std::string message) {
    return {Case::invalidInput, std::move(message)};
}
KokoroAneV3Error KokoroAneV3Error::missingOutput(std::string name) { return {Case::missingOutput, std::move(name)}; }
KokoroAneV3Error KokoroAneV3Error::missingModel(std::string name) { return {Case::missingModel, std::move(name)}; }

} // namespace norvox
