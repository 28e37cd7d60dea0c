#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"
#include "Norvox/TTS/Common/SynthesizedAudio.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The public entry point of Chatterbox Nano, bound to one output capacity: loads the assets on
// first use (or in `initialize`) and keeps them, and speaks English texts with the built-in
// voice as 24 kHz mono samples. Thread safety: any number of threads may call at once; first
// calls share one load (a lock held only while loading), requests run concurrently.
class ChatterboxNanoManager {
public:
    using Audio = SynthesizedAudio; // at ChatterboxNanoConstants::sampleRate

    // `loadOptions.capacity` is the manager's capacity; its progress handler is replaced by initialize's.
    explicit ChatterboxNanoManager(ChatterboxNanoModels::LoadOptions loadOptions);
    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity);

    // Loads unless loaded; logs "Chatterbox Nano models ready (<capacity> capacity)" once.
    void initialize(ProgressHandler progressHandler = {});
    Audio synthesize(std::string_view text, const ChatterboxNanoSynthesizer::Settings& settings = {});

    ChatterboxNanoOutputCapacity outputCapacity() const { return loadOptions_.capacity; }
    static std::string timingLine(const ChatterboxNanoSynthesizer::Result& result);

private:
    std::shared_ptr<const ChatterboxNanoModels> loadedModels() const;

    ChatterboxNanoModels::LoadOptions loadOptions_;
    AppLogger logger_{"ChatterboxNanoManager"};
    mutable std::mutex loadLock_; // held while loading; guards models_
    std::shared_ptr<const ChatterboxNanoModels> models_;
};

} // namespace norvox
