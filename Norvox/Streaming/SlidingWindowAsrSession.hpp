#pragma once

#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/Foundation/Audio/AudioSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Streaming/SlidingWindowAsrConfig.hpp"
#include "Norvox/Streaming/SlidingWindowAsrManager.hpp"
#include "Norvox/Streaming/StreamingAsrManager.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace norvox {

// Live recognition of several audio sources (microphone and system audio) from one load of the
// TDT models: one sliding-window stream per source, all over the same loaded models, and apart
// from them one catalog engine per source. Removing a stream or an engine only forgets it; its
// owner stops it.
//
// Thread safety: every operation may be called from any thread. The maps and the models are
// guarded by one short lock; creating a stream or an engine is serialised per source (and the
// model load across sources), so overlapping calls for one source build one object and return
// it to both.
class SlidingWindowAsrSession {
public:
    using Engine = std::shared_ptr<StreamingAsrManager>;
    using Stream = std::shared_ptr<SlidingWindowAsrManager>;

    SlidingWindowAsrSession();

    // Downloads (into the default folder, when missing) and loads the v3 models with an int8
    // encoder, unless they are loaded already.
    void loadModels();

    // The source's stream: the existing one (the configuration is then ignored), or a new one on
    // the shared models, loading them first when needed, and started for the source. Throws the
    // load failure, SlidingWindowAsrError::modelsNotLoaded, and the stream's start failure
    // (invalidConfiguration for an oversized window); nothing is kept then.
    Stream createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    Stream getStream(AudioSource source) const;
    void removeStream(AudioSource source);
    std::map<AudioSource, Stream> activeStreams() const;

    // The source's catalog engine: the existing one (the variant is then ignored), or a new one
    // of the variant with its models loaded. A failure keeps nothing.
    Engine createEngine(StreamingModelVariant variant, AudioSource source);
    Engine getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (failures ignored), forgets them all and drops
    // the models; the next createStream loads them again.
    void cleanup();

private:
    std::optional<AsrModels> loadedModels() const;

    const AppLogger logger_{"SlidingWindowSession"};
    // Serialise creation per source (index: the source) and the model load.
    std::array<std::mutex, 2> streamCreation_;
    std::array<std::mutex, 2> engineCreation_;
    std::mutex modelLoading_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, Stream> streams_;
    std::map<AudioSource, Engine> engines_;
};

} // namespace norvox
