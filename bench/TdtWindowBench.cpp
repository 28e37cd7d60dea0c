// Cost of one 15 s window through the TDT recognizer beyond its models: the array cache, the
// sample copy, the feature providers, the decoder set-up, the empty-decode check and the token
// routines. "overhead us/window" is a transcription's time less that of the same preprocessor,
// encoder and decode run directly on the same fake bundle, timed in turn with it.
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace {

using namespace norvox;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using testsupport::tdt::ScriptedAudio;

struct Fixture {
    testsupport::TempDir folder;
    AsrModels models;
    std::vector<float> samples;

    Fixture() {
        testsupport::tdt::writeTdtBundle(folder.path(), testsupport::tdt::specFor(AsrModelVersion::v3));
        models = AsrModels::loadLocal(folder.path(), AsrModelVersion::v3);
        // A token every fourth frame of a full window, blanks between: the usual mix of speech.
        ScriptedAudio clip;
        for (int frame = 0; frame < 184; frame += 4)
            clip.token(100 + frame).silence(3);
        samples = clip.silence(3).tail(640).samples();
    }
};

// The models' share of a window: preprocessor, encoder and greedy decode, called directly.
TdtHypothesis modelsOnly(const AsrModels& models, std::span<const float> samples) {
    auto signal = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, static_cast<std::int64_t>(samples.size())},
                                                 MLMultiArrayDataType::float32);
    std::memcpy(signal->dataPointer(), samples.data(), samples.size() * sizeof(float));
    auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    length->setValue(0, static_cast<double>(samples.size()));
    const MLDictionaryFeatureProvider input(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}});
    const platform::coreml::MLPredictionOptions options;
    const auto mel = models.preprocessor->prediction(input, options);
    const auto encoded = models.encoder->prediction(*mel, options);
    const auto frames = encoded->featureValue("encoder")->multiArrayValue();
    const auto frameCount =
        static_cast<std::int64_t>(encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
    auto state = TdtDecoderState::make(2);
    TdtDecoderV3 decoder(ASRConfig::defaultValue());
    return decoder.decodeWithTimings(frames, frameCount, frameCount, *models.decoder, *models.joint, state);
}

template <class Work> double secondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TdtWindowModelsOnly(benchmark::State& state) {
    const Fixture fixture;
    for (auto _ : state)
        benchmark::DoNotOptimize(modelsOnly(fixture.models, fixture.samples).ySequence.data());
}
BENCHMARK(BM_TdtWindowModelsOnly)->Unit(benchmark::kMicrosecond);

void BM_TdtWindowTranscription(benchmark::State& state) {
    const Fixture fixture;
    const auto manager = AsrManager::create(ASRConfig::defaultValue(), fixture.models);
    const auto transcribe = [&] {
        auto decoderState = TdtDecoderState::make(2);
        return manager->transcribe(std::span<const float>(fixture.samples), decoderState);
    };
    if (transcribe().tokenTimings->size() != 46) state.SkipWithError("the scripted window decoded wrongly");

    // The two are timed in turn at every iteration, so a busy machine slows both alike.
    double transcriptionSeconds = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        const double seconds = secondsOf([&] { benchmark::DoNotOptimize(transcribe().text.data()); });
        state.SetIterationTime(seconds);
        transcriptionSeconds += seconds;
        modelSeconds += secondsOf([&] { benchmark::DoNotOptimize(modelsOnly(fixture.models, fixture.samples)); });
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["overhead us/window"] = (transcriptionSeconds - modelSeconds) / iterations * 1e6;
    state.counters["models us/window"] = modelSeconds / iterations * 1e6;
}
BENCHMARK(BM_TdtWindowTranscription)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
