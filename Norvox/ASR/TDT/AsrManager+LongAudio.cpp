#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

namespace norvox {
namespace {

// Seconds of overlap between neighbouring windows, and the left context of mel chunk context.
constexpr double chunkOverlapSeconds = 2.0;
constexpr std::int64_t melContextSamples = 1280;

} // namespace

ASRResult AsrManager::transcribeLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                          std::chrono::steady_clock::time_point startTime,
                                          std::optional<Language> language,
                                          const platform::CancellationToken& cancellation) {
    // The source outlives the call, which is as long as the processor is used.
    const std::shared_ptr<const AudioSampleSource> borrowed(std::shared_ptr<const void>(), &source);
    const ChunkProcessor processor(borrowed, totalSamples, AppLogger("ChunkProcessor"), chunkOverlapSeconds,
                                   melContextSamples, 0);
    const auto emitter = progressEmitter_;
    return processor.process(
        *this, startTime, [emitter](double progress) { emitter->report(progress); }, language, cancellation);
}

} // namespace norvox
