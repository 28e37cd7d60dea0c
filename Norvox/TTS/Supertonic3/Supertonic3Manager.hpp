#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/TtsEngineComponents.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VectorEstimator.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

class Supertonic3ModelStore;
class Supertonic3Synthesizer;

// The Supertonic-3 engine's entry point: text in one of 32 languages, in a voice style, to
// 44.1 kHz samples. The text is cut into chunks (57 characters for ko and ja, else 70), each
// synthesized and joined with a silence. Thread safety: syntheses may run at once over one
// loaded engine (each on a snapshot of the components); initialize() and cleanup() are
// serialised with each other.
class Supertonic3Manager {
public:
    struct Options {
        std::optional<std::filesystem::path> directory; // cache root; none: the cache's
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all;
        ModelSetLoadOptions download; // progress, cancellation and file system of downloads and loads
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue();
        Supertonic3LatentSampler::RandomSource rng = Supertonic3LatentSampler::systemRandomSource();
    };

    struct Result {
        std::vector<float> samples;
        float duration = 0; // seconds: chunk durations plus one silence per gap
    };

    Supertonic3Manager(); // the default Options
    explicit Supertonic3Manager(Options options);
    ~Supertonic3Manager();
    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    // A manager made with `options`, initialised; its errors pass through.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(Options options);

    bool isAvailable() const;
    // Loads the models and the character table. Throws Supertonic3Error (the store's, and
    // unicodeIndexerLoadFailed) or the cache root's error.
    void initialize();

    // Throws Supertonic3Error: notInitialized, emptyText for text without chunks,
    // inferenceFailed ("silence") for a silence that gives no finite sample count, and the
    // synthesizer's errors.
    Result synthesize(std::string_view text, const std::string& language, const Supertonic3VoiceStyle& style,
                      std::int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    void cleanup();

private:
    struct Components {
        std::shared_ptr<Supertonic3ModelStore> store;
        std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    };

    AppLogger logger_;
    Options options_;
    std::mutex lifecycleLock_; // serialises initialize() and cleanup()
    TtsEngineComponents<Components> components_;
};

} // namespace norvox
