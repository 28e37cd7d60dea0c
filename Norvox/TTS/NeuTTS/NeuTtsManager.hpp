#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/TTS/Common/SynthesizedAudio.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsModels.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The public entry point of the NeuTTS engine: loads the assets on first use (or in
// `initialize`) and keeps them for its lifetime, and speaks texts with one of four speakers in
// one of seven emotions as 24 kHz mono samples. Thread safety: any number of threads may call
// at once; first calls share one load (a lock held only while loading), requests run
// concurrently over the shared read-only models.
class NeuTtsManager {
public:
    using Audio = SynthesizedAudio; // at NeuTtsConstants::sampleRate

    // `loadOptions.directory` moves the cache root; its progress handler is replaced by initialize's.
    explicit NeuTtsManager(NeuTtsModels::LoadOptions loadOptions);
    NeuTtsManager();

    // Loads unless loaded; logs "NeuTTS-2E models ready" once.
    void initialize(ProgressHandler progressHandler = {});
    Audio synthesize(std::string_view text, const NeuTtsSynthesizer::Settings& settings = {});

    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    std::shared_ptr<const NeuTtsModels> loadedModels() const;

    NeuTtsModels::LoadOptions loadOptions_;
    AppLogger logger_{"NeuTtsManager"};
    mutable std::mutex loadLock_; // held while loading; guards models_
    std::shared_ptr<const NeuTtsModels> models_;
};

} // namespace norvox
