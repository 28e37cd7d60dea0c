/*
 * Provides a fake speaker model that finds known tones in a log-mel window and reports them as
 * speaker probabilities. writeOfflineSortformerModel() registers the kind, then writes a bundle
 * whose JSON parameters carry the options. wholeFileSortformer() reads those parameters back and
 * returns the prediction function, which keeps its own call counter so that successive calls can
 * give different slot orders or levels. The declared output and the computed one come from the
 * same spec values, so the two agree in name and shape.
 */
#include "tests/support/OfflineSortformerFakes.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

namespace testsupport::diarization {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;

namespace {

constexpr std::int64_t slots = 4, bands = 128, melFramesPerOutput = 8;

// The mel band (of the 128-band, FFT-512 front end at 16 kHz) that weighs each tone most.
std::array<std::int64_t, slots> toneBands() {
    // The filter bank has to match the front end that makes the mel input, or the fake would watch
    // the wrong bands.
    const auto bank = norvox::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0.0f, 8000.0f);
    std::array<std::int64_t, slots> found{};
    for (std::size_t k = 0; k < found.size(); ++k) {
        // FFT bins are 16000 / 512 = 31.25 Hz apart, so a tone of 1000 Hz would fall in bin 32.
        const auto bin = static_cast<std::size_t>(std::lround(speakerFrequencies[k] / (16000.0 / 512)));
        std::int64_t best = 0;
        for (std::size_t b = 1; b < bank.size(); ++b) {
            // The strict comparison keeps the lowest band when two weigh the bin equally.
            if (bank[b][bin] > bank[static_cast<std::size_t>(best)][bin]) best = static_cast<std::int64_t>(b);
        }
        found[k] = best;
    }
    return found;
}

platform::coreml::MLFunctionKind::Predict wholeFileSortformer(const MLKindContext& context) {
    const bool rotate = context.parameters().value("rotate", true);
    const bool markCalls = context.parameters().value("markCalls", false);
    const std::int64_t outputFrames = context.parameters().value("outputFrames", std::int64_t{384});
    const std::string output = context.parameters().value("output", std::string("speaker_preds"));
    // The counter is shared because the returned lambda is copyable and its captures are const,
    // while an atomic can't be copied. Each function made here starts again at call 0.
    auto calls = std::make_shared<std::atomic<std::int64_t>>(0);
    return [=, bandOf = toneBands()](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& mel = call.inputArray("mel");
        const auto valid = static_cast<std::int64_t>(call.inputArray("mel_length").value(0));
        const auto number = calls->fetch_add(1);
        const auto turn = rotate ? number : 0;
        // Marked calls speak at 0.1, 0.2, 0.3 and so on, which stays within 1 up to the tenth
        // call.
        const double speaking = markCalls ? 0.1 * static_cast<double>(number + 1) : 0.95;
        auto predictions = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, outputFrames, slots},
                                                          platform::coreml::MLMultiArrayDataType::float32);
        // The input is read through its strides, so it need not be packed; the output is written
        // as packed frames of four slots.
        const auto& strides = mel.strides();
        for (std::int64_t i = 0; i < outputFrames && i * melFramesPerOutput < valid; ++i) {
            // The last frame averages just the valid mel frames it has: with a length of 20,
            // output frame 2 covers mel frames 16 to 19 and divides by 4, so padding can't pull
            // its level down.
            const auto end = std::min(valid, (i + 1) * melFramesPerOutput);
            for (std::int64_t k = 0; k < slots; ++k) {
                double level = 0;
                for (std::int64_t t = i * melFramesPerOutput; t < end; ++t)
                    level += mel.valueAtOffset(bandOf[static_cast<std::size_t>(k)] * strides[1] + t * strides[2]);
                level /= static_cast<double>(end - i * melFramesPerOutput);
                // On call 3, speaker 2 lands in slot (2 + 3) mod 4 = 1. The turn is the same for
                // all frames of a call.
                const auto slot = (k + turn) % slots;
                predictions->setValue(i * slots + slot, level > onLevel ? speaking : 0.01);
            }
        }
        return {{output, MLFeatureValue(predictions)}};
    };
}

} // namespace

std::filesystem::path writeOfflineSortformerModel(const std::filesystem::path& folder,
                                                  const OfflineSortformerSpec& spec) {
    // The registry is shared by the whole process, so the kind is registered once, before the
    // first bundle is written, even when several tests or threads call this.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::coreml::MLModelKindRegistry::shared().registerKind(
            "offline.fake.sortformer", std::make_shared<platform::coreml::MLFunctionKind>(wholeFileSortformer));
    });
    FakeModel model(spec.kind);
    model.input("mel", "float32", {1, bands, 3072})
        .input("mel_length", "int32", {1})
        .output(spec.output, "float32", {1, spec.outputFrames, slots})
        .parameters(Json{{"rotate", spec.rotate},
                         {"markCalls", spec.markCalls},
                         {"outputFrames", spec.outputFrames},
                         {"output", spec.output}}
                        .dump());
    return spec.asPackage ? model.writePackage(folder, "SortformerOffline_v2.1")
                          : model.writeCompiled(folder, "SortformerOffline_v2.1");
}

} // namespace testsupport::diarization
