/*
 * Keeps at most one sliding-window stream and one engine per audio source, with one set of loaded
 * models that new streams are given. Creation follows the same path for both: take the source's
 * creation lock, return a registered object if there is one, otherwise build it and register it
 * last. The slow work runs under the creation and loading locks, while the lock over the maps and
 * models is held only for short reads and writes. Cleanup empties that shared state first and
 * stops the objects afterwards.
 */
#include "Norvox/Streaming/SlidingWindowAsrSession.hpp"

#include <string>

namespace norvox {
namespace {

// The result indexes the two-element lock arrays without a bounds check, so a source with a value
// above 1 needs larger arrays first.
std::size_t indexOf(AudioSource source) { return static_cast<std::size_t>(source); }
std::string nameOf(AudioSource source) { return std::string(name(source)); }

} // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

// Returns a copy made under the lock, so callers go on using the models after it is released, even
// if cleanup drops the session's own.
std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
    const std::lock_guard lock(mutex_);
    return loadedModels_;
}

void SlidingWindowAsrSession::loadModels() {
    // Held through download and load: an overlapping caller waits here, then finds the models
    // present and returns without loading twice.
    const std::lock_guard loading(modelLoading_);
    if (loadedModels()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    AsrModels::LoadOptions options;
    options.encoderPrecision = ParakeetEncoderPrecision::int8;
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, options);
    auto models = AsrModels::load(folder, AsrModelVersion::v3, options);
    {
        // Taken only for the assignment, so lookups and removals are not blocked while the models
        // load.
        const std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

SlidingWindowAsrSession::Stream SlidingWindowAsrSession::createStream(AudioSource source,
                                                                      const SlidingWindowAsrConfig& config) {
    // Locks nest in one order: creation, then model loading, then the state lock. Taking them in
    // another order could deadlock.
    const std::lock_guard creating(streamCreation_[indexOf(source)]);
    if (auto existing = getStream(source)) {
        logger_.warning("Stream already exists for source: " + nameOf(source) + ". Returning existing stream.");
        return existing;
    }
    if (!loadedModels()) loadModels();
    const auto models = loadedModels();
    // A cleanup on another thread can drop the models between the load and this read, so the copy
    // is checked before use.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + nameOf(source));
    auto stream = SlidingWindowAsrManager::create(config);
    stream->loadModels(*models);
    stream->startStreaming(source);
    const std::lock_guard lock(mutex_);
    // Registered only once loading and starting have succeeded; an exception earlier leaves no
    // entry, and the next call builds afresh.
    streams_[source] = stream;
    return stream;
}

SlidingWindowAsrSession::Stream SlidingWindowAsrSession::getStream(AudioSource source) const {
    const std::lock_guard lock(mutex_);
    const auto it = streams_.find(source);
    return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    const std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + nameOf(source));
}

std::map<AudioSource, SlidingWindowAsrSession::Stream> SlidingWindowAsrSession::activeStreams() const {
    const std::lock_guard lock(mutex_);
    return streams_;
}

SlidingWindowAsrSession::Engine SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                      AudioSource source) {
    const std::lock_guard creating(engineCreation_[indexOf(source)]);
    if (auto existing = getEngine(source)) {
        logger_.warning("Engine already exists for source: " + nameOf(source) + ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + nameOf(source));
    Engine engine = createManager(variant);
    // Engines load their own models and do not touch the session's shared ones. A throw here skips
    // the registration below.
    engine->loadModels();
    const std::lock_guard lock(mutex_);
    engines_[source] = engine;
    return engine;
}

SlidingWindowAsrSession::Engine SlidingWindowAsrSession::getEngine(AudioSource source) const {
    const std::lock_guard lock(mutex_);
    const auto it = engines_.find(source);
    return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    const std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + nameOf(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, Stream> streams;
    std::map<AudioSource, Engine> engines;
    {
        const std::lock_guard lock(mutex_);
        // Swapping into locals empties the session at once and lets the cancels and resets below
        // run without the state lock, so getters on other threads need not wait for them.
        streams.swap(streams_);
        engines.swap(engines_);
        loadedModels_.reset();
    }
    for (const auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + nameOf(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A reset that fails leaves nothing the session still holds.
        }
        logger_.info("Reset engine for source: " + nameOf(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

} // namespace norvox
