/*
 * Builds the errors of the Kokoro engine, each as a case, a payload and a finished message. A
 * static factory fills only the payload fields its case uses and passes them to the private
 * constructor, which renders the text once and hands it to the LocalizedError base. Callers can
 * therefore show the message or branch on errorCase() and read the matching payload fields. A new
 * case needs an enumerator, a factory and a branch in the switch that writes the text.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"

namespace norvox {
namespace {

using Case = KokoroAneError::Case;

// Puts the separator before each name once some text exists, so none trails: {"a", "b"} gives "a,
// b", one name stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Reads only the payload fields that the given case's factory sets; the others hold their defaults
// and would print as empty text or 0. The switch has no default label, so compilers that warn
// about unhandled enumerators can point out a case added without a text.
std::string describeKokoro(Case errorCase, const KokoroAneError::Payload& p) {
    switch (errorCase) {
    case Case::modelNotLoaded: return "KokoroAne model '" + p.text + "' not loaded. Call initialize() first.";
    case Case::downloadFailed: return "KokoroAne download failed: " + p.text;
    case Case::vocabMissing: return "KokoroAne vocab.json not found at " + p.path.string() + ".";
    case Case::vocabParseFailed: return "KokoroAne vocab.json at " + p.path.string() + " is malformed: " + p.text;
    case Case::voicePackMissing: return "KokoroAne voice pack not found at " + p.path.string() + ".";
    case Case::voiceNotFound:
        // The explicit std::string is needed because rawValue returns a string_view, which
        // operator+ does not join to a string.
        return "KokoroAne voice '" + p.text + "' is not available for the " + std::string(rawValue(p.variant)) +
               " variant. Available: " + joined(p.available);
    case Case::invalidVoicePack: return "KokoroAne voice pack is invalid: " + p.text;
    case Case::phonemeSequenceTooLong:
        // The limit is written into the text and not taken from the payload, so it must be kept
        // equal to KokoroAneConstants::maxPhonemeLength. A count of 600 reads "has 600 characters
        // (max 510)".
        return "KokoroAne phoneme sequence has " + std::to_string(p.count) + " characters (max 510).";
    case Case::inputProcessingFailed: return "KokoroAne input processing failed: " + p.text;
    case Case::acousticFramesExceedCap:
        // With count 2100 and cap 2000 this reads "T_a=2100 frames > MAX_FRAMES=2000"; here the
        // limit does come from the payload.
        return "KokoroAne PostAlbert produced T_a=" + std::to_string(p.count) +
               " frames > MAX_FRAMES=" + std::to_string(p.cap) + ". Chunk the input.";
    case Case::predictionFailed: return "KokoroAne stage '" + p.stage + "' failed: " + platform::describe(p.underlying);
    case Case::unexpectedOutputShape:
        return "KokoroAne stage '" + p.stage + "' returned unexpected shape (expected " + p.expected + ", got " +
               p.got + ").";
    case Case::nonFiniteModelOutput:
        return "KokoroAne stage '" + p.stage + "' returned non-finite values in '" + p.output +
               "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas, see Norvox issue #738).";
    case Case::audioConversionFailed: return "KokoroAne audio conversion failed: " + p.text;
    }
    // Reached only by a value that is none of the enumerators, since every branch above returns.
    return "KokoroAne error";
}

} // namespace

// The base class is initialised before the members, so the description is made from the payload
// while it is still whole; only then is it moved into payload_.
KokoroAneError::KokoroAneError(Case errorCase, Payload payload)
    : LocalizedError(describeKokoro(errorCase, payload)), case_(errorCase), payload_(std::move(payload)) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    return {Case::modelNotLoaded, {.text = std::move(name)}};
}
KokoroAneError KokoroAneError::downloadFailed(std::string message) {
    return {Case::downloadFailed, {.text = std::move(message)}};
}
KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path path) {
    return {Case::vocabMissing, {.path = std::move(path)}};
}
KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path path, std::string reason) {
    // Designated initialisers must follow the order in which Payload declares its fields, so text
    // comes before path although the parameters run the other way.
    return {Case::vocabParseFailed, {.text = std::move(reason), .path = std::move(path)}};
}
KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path path) {
    return {Case::voicePackMissing, {.path = std::move(path)}};
}
KokoroAneError KokoroAneError::voiceNotFound(std::string voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
    return {Case::voiceNotFound, {.text = std::move(voice), .variant = variant, .available = std::move(available)}};
}
KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
    return {Case::invalidVoicePack, {.text = std::move(message)}};
}
KokoroAneError KokoroAneError::phonemeSequenceTooLong(std::int64_t count) {
    return {Case::phonemeSequenceTooLong, {.count = count}};
}
KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    return {Case::inputProcessingFailed, {.text = std::move(message)}};
}
KokoroAneError KokoroAneError::acousticFramesExceedCap(std::int64_t have, std::int64_t cap) {
    // The frame count shares the field `count` with phonemeSequenceTooLong, so check errorCase()
    // before reading it.
    return {Case::acousticFramesExceedCap, {.count = have, .cap = cap}};
}
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // The message takes in the cause's description at construction, while the payload keeps the
    // exception itself, so a handler can still rethrow it.
    return {Case::predictionFailed, {.stage = std::move(stage), .underlying = std::move(underlying)}};
}
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    return {Case::unexpectedOutputShape,
            {.stage = std::move(stage), .expected = std::move(expected), .got = std::move(got)}};
}
KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    return {Case::nonFiniteModelOutput, {.stage = std::move(stage), .output = std::move(output)}};
}
KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
    return {Case::audioConversionFailed, {.text = std::move(message)}};
}

} // namespace norvox
