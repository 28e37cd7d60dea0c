// Whole-file preparation (sliding-window segmentation, then embeddings and PLDA) costs in
// proportion to the recording on near-free models: ten minutes take about ten times one minute.
// Over a 30-minute disk-backed recording the run's memory grows by its segmentation and
// embeddings only, far below the 110 MiB of the samples, since windows are read from the file:
// the counters give the peak growth, the results' own bytes and the growth beyond them.
// The whole diarizer (both workers, clustering and reconstruction) keeps the same proportion.
#include "Norvox/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "Norvox/Diarization/Offline/OfflineEmbeddingExtractor.hpp"
#include "Norvox/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"
#include "bench/Measurements.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

#include <malloc.h>

namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLMultiArray;

// Every declared output filled with `value` at element 1 of each innermost row, in the declared
// shape, with a first dimension of 0 or less taken from input `batchInput`.
std::shared_ptr<platform::coreml::MLFunctionKind> nearFreeKind(const char* batchInput) {
    return platform::coreml::MLFunctionKind::withPredict([batchInput](const MLKernelCall& call) -> MLKernelOutputs {
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            auto shape = output.multiArrayConstraint->shape;
            if (shape.front() <= 0) shape.front() = call.inputArray(batchInput).shape().front();
            auto array = std::make_shared<MLMultiArray>(shape, platform::coreml::MLMultiArrayDataType::float32);
            for (std::int64_t i = 1; i < array->count(); i += shape.back())
                array->setValue(i, 1.0);
            outputs.emplace(output.name, MLFeatureValue(array));
        }
        return outputs;
    });
}

struct Pipeline {
    Pipeline() {
        testsupport::diarization::OfflineSegmentationSpec segmentation;
        segmentation.kind = "bench.segmentation";
        segmentationModel = platform::coreml::MLModel::load(
            testsupport::diarization::writeOfflineSegmentationModel(folder.path(), segmentation));
        testsupport::diarization::OfflineEmbeddingSpec embedding;
        embedding.fbankKind = "bench.fbank";
        embedding.embeddingKind = "bench.embedding";
        testsupport::diarization::writeOfflineEmbeddingModels(folder.path(), embedding);
        models.segmentationModel = segmentationModel;
        models.fbankModel = platform::coreml::MLModel::load(folder / "FBank.mlmodelc");
        models.embeddingModel = platform::coreml::MLModel::load(folder / "Embedding.mlmodelc");
        models.pldaRhoModel =
            platform::coreml::MLModel::load(testsupport::diarization::writePldaRhoModel(folder.path()));
        models.pldaPsi.assign(128, 1.0);
        extractor.emplace(models.fbankModel, models.embeddingModel,
                          norvox::PLDATransform(models.pldaRhoModel, models.pldaPsi),
                          norvox::OfflineDiarizerConfig::defaultValue());
    }

    std::size_t prepare(const norvox::AudioSampleSource& source) {
        const auto segmentation =
            processor.process(source, *segmentationModel, norvox::OfflineDiarizerConfig::defaultValue());
        return extractor->extractEmbeddings(source, segmentation).size();
    }

    platform::coreml::MLModelKindRegistry::ScopedRegistration segmentationKind{"bench.segmentation",
                                                                               nearFreeKind("audio")};
    platform::coreml::MLModelKindRegistry::ScopedRegistration fbankKind{"bench.fbank", nearFreeKind("audio")};
    platform::coreml::MLModelKindRegistry::ScopedRegistration embeddingKind{"bench.embedding", nearFreeKind("weights")};
    testsupport::TempDir folder;
    std::shared_ptr<platform::coreml::MLModel> segmentationModel;
    norvox::OfflineDiarizerModels models;
    norvox::OfflineSegmentationProcessor processor;
    std::optional<norvox::OfflineEmbeddingExtractor> extractor;
};

void tenMinutesAgainstOne(benchmark::State& run) {
    Pipeline pipeline;
    const norvox::ArrayAudioSampleSource oneMinute(std::vector<float>(std::size_t{60} * 16000, 0.1f));
    const norvox::ArrayAudioSampleSource tenMinutes(std::vector<float>(std::size_t{600} * 16000, 0.1f));
    // The fastest of the runs of each length, so other work on the machine counts least.
    double one = 1e9, ten = 1e9;
    for (auto _ : run) {
        one = std::min(one, bench::secondsOf([&] { benchmark::DoNotOptimize(pipeline.prepare(oneMinute)); }));
        ten = std::min(ten, bench::secondsOf([&] { benchmark::DoNotOptimize(pipeline.prepare(tenMinutes)); }));
    }
    run.counters["one_minute_s"] = one;
    run.counters["ten_minutes_s"] = ten;
    run.counters["ratio"] = ten / one;
}
BENCHMARK(tenMinutesAgainstOne)->Unit(benchmark::kMillisecond)->Iterations(3);

void wholeDiarizerTenMinutesAgainstOne(benchmark::State& run) {
    Pipeline pipeline;
    norvox::OfflineDiarizerManager manager{norvox::OfflineDiarizerConfig::defaultValue()};
    manager.initialize(pipeline.models);
    const std::vector<float> oneMinute(std::size_t{60} * 16000, 0.1f);
    const std::vector<float> tenMinutes(std::size_t{600} * 16000, 0.1f);
    double one = 1e9, ten = 1e9;
    for (auto _ : run) {
        one = std::min(one, bench::secondsOf([&] { benchmark::DoNotOptimize(manager.process(oneMinute)); }));
        ten = std::min(ten, bench::secondsOf([&] { benchmark::DoNotOptimize(manager.process(tenMinutes)); }));
    }
    run.counters["one_minute_s"] = one;
    run.counters["ten_minutes_s"] = ten;
    run.counters["ratio"] = ten / one;
}
BENCHMARK(wholeDiarizerTenMinutesAgainstOne)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bytes the prepared values hold themselves: the segmentation tables and every embedding.
double resultMiB(const norvox::SegmentationOutput& segmentation,
                 const std::vector<norvox::TimedEmbedding>& embeddings) {
    auto bytes = (segmentation.logProbs.capacity() + segmentation.speakerWeights.capacity()) * sizeof(float) +
                 segmentation.chunkOffsets.capacity() * sizeof(double);
    for (const auto& e : embeddings) {
        bytes += sizeof e + (e.frameWeights.capacity() + e.embedding256.capacity()) * sizeof(float) +
                 e.rho128.capacity() * sizeof(double);
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A recording of some minutes converted to a sample file, removed at the end.
struct RecordingFile {
    explicit RecordingFile(std::int64_t minutes) : minutes(minutes) {
        testsupport::audio::writeAudioFile(file, 16000,
                                           {std::vector<float>(static_cast<std::size_t>(minutes) * 60 * 16000, 0.1f)});
        source = std::make_shared<const norvox::DiskBackedAudioSampleSource>(
            norvox::AudioSourceFactory(platform::files::FileSystem::standard())
                .makeDiskBackedSource(file, 16000)
                .source);
    }
    ~RecordingFile() { source->cleanup(); }

    std::int64_t minutes;
    testsupport::TempHome home;
    std::filesystem::path file = home.path() / "long.wav";
    std::shared_ptr<const norvox::DiskBackedAudioSampleSource> source;
};

// Memory counters of one run: its peak growth, what its results hold, and the growth beyond
// them. A one-minute run comes first, so the measured one starts with warm models. What lies
// beyond the results is the pooled input of a batch (32 windows of 10 s are 20 MiB, a last
// partial batch adds its own), a batch of embedding inputs and, through the manager, the
// windows queued between its two threads and their own allocator arenas: about the same at 5
// and at 30 minutes (about 38 and 65 MiB here), while the samples of 30 minutes are 110 MiB.
void reportMemory(benchmark::State& run, const RecordingFile& recording, std::int64_t peak, double results) {
    const double growth = static_cast<double>(peak) / (1024.0 * 1024.0);
    run.counters["peak_growth_MiB"] = growth;
    run.counters["results_MiB"] = results;
    run.counters["growth_beyond_results_MiB"] = growth - results;
    run.counters["samples_MiB"] = static_cast<double>(recording.minutes) * 60 * 16000 * 4 / (1024.0 * 1024.0);
}

// The two stages one after the other, the embeddings taken from the whole segmentation.
void minutesFromDisk(benchmark::State& run) {
    Pipeline pipeline;
    const RecordingFile recording(run.range(0));
    std::int64_t peak = 0;
    double results = 0;
    const RecordingFile warmUp(1);
    pipeline.prepare(*warmUp.source);
    for (auto _ : run) {
        malloc_trim(0); // the baseline without the free pages earlier runs left resident
        bench::AnonymousMemoryPeak memory;
        const auto segmentation = pipeline.processor.process(*recording.source, *pipeline.segmentationModel,
                                                             norvox::OfflineDiarizerConfig::defaultValue());
        const auto embeddings = pipeline.extractor->extractEmbeddings(*recording.source, segmentation);
        peak = memory.finish();
        results = resultMiB(segmentation, embeddings);
    }
    reportMemory(run, recording, peak, results);
}
BENCHMARK(minutesFromDisk)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

// The manager's preparation: both stages at once, the windows streamed from one to the other.
void minutesFromDiskThroughTheManager(benchmark::State& run) {
    Pipeline pipeline;
    norvox::OfflineDiarizerManager manager{norvox::OfflineDiarizerConfig::defaultValue()};
    manager.initialize(pipeline.models);
    const RecordingFile recording(run.range(0));
    std::int64_t peak = 0;
    double results = 0;
    const RecordingFile warmUp(1);
    manager.prepare(warmUp.source, 0.0);
    for (auto _ : run) {
        malloc_trim(0); // the baseline without the free pages earlier runs left resident
        bench::AnonymousMemoryPeak memory;
        const auto prepared = manager.prepare(recording.source, 0.0);
        peak = memory.finish();
        results = resultMiB(prepared.segmentation, prepared.timedEmbeddings);
    }
    reportMemory(run, recording, peak, results);
}
BENCHMARK(minutesFromDiskThroughTheManager)->Arg(5)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
