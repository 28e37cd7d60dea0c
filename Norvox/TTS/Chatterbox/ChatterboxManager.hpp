#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"
#include "Norvox/TTS/Common/SynthesizedAudio.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The public entry point of the multilingual Chatterbox engine: loads the asset set on first
// use (or in `initialize`) and keeps it for its lifetime, and speaks texts in its eighteen
// languages as 24 kHz mono samples. Thread safety: any number of threads may call at once.
// First calls share one load (a lock held only while loading); requests run concurrently over
// the shared read-only models, each with its own decode state and generator.
class ChatterboxManager {
public:
    using Audio = SynthesizedAudio; // at ChatterboxConstants::sampleRate

    // `loadOptions.directory` moves the cache root (default "~/.cache/norvox/Models"); its
    // progress handler is replaced by the one given to initialize.
    explicit ChatterboxManager(ChatterboxModels::LoadOptions loadOptions);
    ChatterboxManager();

    // Loads the models unless they are loaded; logs "Chatterbox Multilingual models ready" once.
    void initialize(ProgressHandler progressHandler = {});

    // Loads first when needed. Errors of the loader and the synthesizer pass through.
    Audio synthesize(std::string_view text, std::string_view language,
                     const ChatterboxSynthesizer::Settings& settings = {});

    // The timing line logged after each request.
    static std::string timingLine(const ChatterboxSynthesizer::Result& result);

private:
    std::shared_ptr<const ChatterboxModels> loadedModels() const;

    ChatterboxModels::LoadOptions loadOptions_;
    AppLogger logger_{"ChatterboxManager"};
    mutable std::mutex loadLock_; // held while loading; guards models_
    std::shared_ptr<const ChatterboxModels> models_;
};

} // namespace norvox
