#pragma once

#include "Norvox/VAD/FsmnVadModels.hpp"
#include "Norvox/VAD/FsmnVadSegment.hpp"
#include "Norvox/VAD/VadLoadOptions.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace norvox {

// The FSMN voice activity detector for whole signals: the preprocessor and the scorer give a
// silence probability per 10 ms frame, in pieces of at most 488320 samples (30.52 s) that
// overlap by two frames, and a frame-level state machine turns them into speech segments in
// milliseconds.
//
// Thread safety: detect() may be called from any thread; calls run one at a time under the
// manager's lock. The models never change after construction.
class FsmnVadManager {
public:
    static constexpr std::int64_t pieceLength = 488320;                          // samples per preprocessor call
    static constexpr std::int64_t pieceOverlapFrames = 2;                        // frames each later piece repeats
    static constexpr std::int64_t frameHop = 160;                                // samples per frame (10 ms)
    static constexpr std::int64_t featureWidth = 400;                            // feature values per frame
    static constexpr std::array<std::int64_t, 4> buckets{512, 1024, 2048, 3072}; // scorer input lengths

    explicit FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}
    // FsmnVadModels::download(false), then FsmnVadModels::load() on its folder.
    static std::unique_ptr<FsmnVadManager> load(const VadLoadOptions& options = {});

    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    const FsmnVadModels& models() const { return models_; }

    // An audio file, converted to 16 kHz mono first (conversion errors pass through).
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioFile);
    // 16 kHz mono samples, used directly; segments in time order (after a forced cut at 60 s
    // two segments overlap). Throws ASRError::processingFailed when a model's output breaks
    // its contract, and the runtime's prediction errors.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);

private:
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    std::vector<float> chunkSilence(std::span<const float> piece) const;
    static std::vector<FsmnVadSegment> decide(const std::vector<float>& silence);

    const FsmnVadModels models_;
    std::mutex operationLock_; // held by detect()
};

} // namespace norvox
