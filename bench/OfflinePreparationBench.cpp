// Whole-file preparation (sliding-window segmentation, then embeddings and PLDA) costs in
// proportion to the recording on near-free models: ten minutes take about ten times one minute.
// Over a 30-minute disk-backed recording the run's memory grows by its segmentation and
// embeddings only, far below the 110 MiB of the samples, since windows are read from the file.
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

void thirtyMinutesFromDisk(benchmark::State& run) {
    Pipeline pipeline;
    testsupport::TempHome home;
    const auto file = home.path() / "long.wav";
    testsupport::audio::writeAudioFile(file, 16000, {std::vector<float>(std::size_t{30} * 60 * 16000, 0.1f)});
    const auto disk = norvox::AudioSourceFactory().makeDiskBackedSource(file, 16000);
    std::int64_t peak = 0;
    for (auto _ : run) {
        bench::AnonymousMemoryPeak memory;
        benchmark::DoNotOptimize(pipeline.prepare(disk.source));
        peak = memory.finish();
    }
    disk.source.cleanup();
    run.counters["peak_growth_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    run.counters["samples_MiB"] = 30.0 * 60 * 16000 * 4 / (1024.0 * 1024.0);
}
BENCHMARK(thirtyMinutesFromDisk)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
