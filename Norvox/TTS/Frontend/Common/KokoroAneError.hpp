#pragma once

#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace norvox {

// The one error of the Kokoro engine and the front ends it drives (the Japanese dictionary and
// converter, the Mandarin front end, the lexicon loader). Every description begins "KokoroAne ".
class KokoroAneError : public platform::LocalizedError {
public:
    enum class Case {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        voiceNotFound,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    // What a case carries; fields a case does not use stay empty.
    struct Payload {
        std::string text{};                   // a message, a model or file name, or a voice
        std::filesystem::path path{};         // vocabMissing, vocabParseFailed, voicePackMissing
        KokoroAneVariant variant{};           // voiceNotFound
        std::vector<std::string> available{}; // voiceNotFound: the variant's voices
        std::int64_t count = 0;               // phonemeSequenceTooLong; acousticFramesExceedCap: frames produced
        std::int64_t cap = 0;                 // acousticFramesExceedCap: the frame limit
        std::string stage{};                  // predictionFailed, unexpectedOutputShape, nonFiniteModelOutput
        std::string expected{}, got{};        // unexpectedOutputShape
        std::string output{};                 // nonFiniteModelOutput: the output's name
        std::exception_ptr underlying{};      // predictionFailed
    };

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string message);
    static KokoroAneError vocabMissing(std::filesystem::path path);
    static KokoroAneError vocabParseFailed(std::filesystem::path path, std::string reason);
    static KokoroAneError voicePackMissing(std::filesystem::path path);
    static KokoroAneError voiceNotFound(std::string voice, KokoroAneVariant variant,
                                        std::vector<std::string> available);
    static KokoroAneError invalidVoicePack(std::string message);
    static KokoroAneError phonemeSequenceTooLong(std::int64_t count);
    static KokoroAneError inputProcessingFailed(std::string message);
    static KokoroAneError acousticFramesExceedCap(std::int64_t have, std::int64_t cap);
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    static KokoroAneError audioConversionFailed(std::string message);

    Case errorCase() const { return case_; }
    const Payload& payload() const { return payload_; }

private:
    KokoroAneError(Case errorCase, Payload payload);

    Case case_;
    Payload payload_;
};

} // namespace norvox
