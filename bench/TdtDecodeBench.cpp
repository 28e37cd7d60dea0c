// Cost of the greedy TDT decode loop itself, per encoder frame, over a 188-frame window with the
// fake decoder and joint (whose own work is a few element reads and writes). "loop allocs/frame"
// counts the decode's heap allocations per frame beyond those the model runtime makes inside each
// prediction (measured apart), as the slope between a full and a half window; it should be 0.
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};

} // namespace

// Counts every allocation of the process; GCC cannot see that these replace each other as a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace norvox;
using testsupport::tdt::FakeCallLog;
using testsupport::tdt::FrameCode;

constexpr std::int64_t windowFrames = 188;

struct Fixture {
    testsupport::TempDir folder;
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> joint;
    std::shared_ptr<platform::coreml::MLMultiArray> encoder;

    Fixture() {
        testsupport::tdt::writeTdtBundle(folder.path(), {});
        decoder = platform::coreml::MLModel::load(folder / "Decoder.mlmodelc");
        joint = platform::coreml::MLModel::load(folder / "JointDecisionv3.mlmodelc");
        // A token every fourth frame, blanks between: the usual mix of speech.
        std::vector<std::optional<FrameCode>> frames(windowFrames);
        for (std::int64_t t = 0; t < windowFrames; t += 4)
            frames[static_cast<std::size_t>(t)] = FrameCode{static_cast<int>(100 + t), 1, 0.9f, {}, {}};
        encoder = testsupport::tdt::scriptedEncoderOutput(frames, windowFrames);
    }
};

// Allocations of one prediction of `model` on `input` with `options`, inside the runtime.
template <class Provider>
double allocationsPerPrediction(const platform::coreml::MLModel& model, const Provider& input,
                                const platform::coreml::MLPredictionOptions& options) {
    constexpr int runs = 64;
    const auto before = allocations.load();
    for (int i = 0; i < runs; ++i)
        benchmark::DoNotOptimize(model.prediction(input, options));
    return static_cast<double>(allocations.load() - before) / runs;
}

void BM_TdtDecodeWindow(benchmark::State& state) {
    Fixture fixture;
    using platform::coreml::MLMultiArrayDataType;
    auto encoderStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    const auto scalar = [](MLMultiArrayDataType type) {
        return std::make_shared<platform::coreml::MLMultiArray>(platform::coreml::MLMultiArray::Shape{1, 1, 1}, type);
    };
    platform::coreml::MLPredictionOptions jointOptions;
    jointOptions.setOutputBackings({{"token_id", scalar(MLMultiArrayDataType::int32)},
                                    {"token_prob", scalar(MLMultiArrayDataType::float32)},
                                    {"duration", scalar(MLMultiArrayDataType::int32)}});
    const double perJoint = allocationsPerPrediction(*fixture.joint, jointInput, jointOptions);

    auto probeState = TdtDecoderState::make(2);
    auto targets = std::make_shared<platform::coreml::MLMultiArray>(platform::coreml::MLMultiArray::Shape{1, 1},
                                                                    MLMultiArrayDataType::int32);
    auto length = std::make_shared<platform::coreml::MLMultiArray>(platform::coreml::MLMultiArray::Shape{1},
                                                                   MLMultiArrayDataType::int32);
    const platform::coreml::MLDictionaryFeatureProvider decoderInput(
        {{"targets", platform::coreml::MLFeatureValue(targets)},
         {"target_length", platform::coreml::MLFeatureValue(length)},
         {"h_in", platform::coreml::MLFeatureValue(probeState.hiddenState)},
         {"c_in", platform::coreml::MLFeatureValue(probeState.cellState)}});
    platform::coreml::MLPredictionOptions decoderOptions;
    decoderOptions.setOutputBackings({{"h_out", probeState.hiddenState}, {"c_out", probeState.cellState}});
    const double perDecoder = allocationsPerPrediction(*fixture.decoder, decoderInput, decoderOptions);

    // Allocations of one decode over the first `audioFrames` frames, less the runtime's own.
    const auto loopAllocations = [&](std::int64_t audioFrames) {
        auto decoderState = TdtDecoderState::make(2);
        FakeCallLog::reset();
        const auto before = allocations.load();
        TdtDecoderV3 decoder(ASRConfig::defaultValue());
        benchmark::DoNotOptimize(decoder.decodeWithTimings(fixture.encoder, windowFrames, audioFrames, *fixture.decoder,
                                                           *fixture.joint, decoderState));
        const double runtime = perJoint * FakeCallLog::jointRuns() + perDecoder * FakeCallLog::decoderRuns();
        return static_cast<double>(allocations.load() - before) - runtime;
    };
    // Per-call set-up allocates a fixed amount; the slope between two window lengths is what the
    // loop allocates per frame.
    const double perFrame = (loopAllocations(windowFrames) - loopAllocations(windowFrames / 2)) /
                            static_cast<double>(windowFrames - windowFrames / 2);
    const double perCall = loopAllocations(windowFrames);

    long frames = 0;
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        TdtDecoderV3 decoder(ASRConfig::defaultValue());
        const auto hypothesis = decoder.decodeWithTimings(fixture.encoder, windowFrames, windowFrames, *fixture.decoder,
                                                          *fixture.joint, decoderState);
        benchmark::DoNotOptimize(hypothesis.ySequence.data());
        frames += windowFrames;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["ns/frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
    state.counters["loop allocs/frame"] = perFrame;
    state.counters["set-up allocs/call"] = perCall;
    state.counters["runtime allocs/joint"] = perJoint;
}
BENCHMARK(BM_TdtDecodeWindow)->Unit(benchmark::kMicrosecond);

} // namespace
