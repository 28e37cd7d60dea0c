/*
 * Answers text and acoustic model calls with values a test can predict from channel and position,
 * and writes the folders that declare those models. The constructor registers one handler per
 * kind; each handler logs its inputs and builds its outputs from the call. A bundle and its
 * handler meet through the kind name, so the strings given to add and to FakeModel must agree. The
 * text handler shares the script object with the fixture, which lets a test change the answers
 * between calls.
 */
#include "tests/support/MorvelleFakes.hpp"

#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdlib>

namespace testsupport::morvelle {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t prosody = 224, text = 512, perFrame = 600;

// A float32 [1, channels, n] array filled by `value(c, k)`; with `padded`, rows are 3 longer than n.
std::shared_ptr<MLMultiArray> features(std::int64_t channels, std::int64_t n, bool padded,
                                       float (*value)(std::int64_t, std::int64_t)) {
    // With n = 5 a padded row is 8 long, so (c, k) = (2, 1) sits at 2 * 8 + 1 = 17. The strides
    // passed below carry this row length, and calloc leaves the three spare values zero.
    const std::int64_t row = padded ? n + 3 : n;
    auto* storage = static_cast<float*>(std::calloc(static_cast<std::size_t>(channels * row), sizeof(float)));
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t k = 0; k < n; ++k)
            storage[c * row + k] = value(c, k);
    // The deleter has to be free, to match the calloc above.
    return std::make_shared<MLMultiArray>(storage, MLMultiArray::Shape{1, channels, n}, MLMultiArrayDataType::float32,
                                          MLMultiArray::Shape{channels * row, row, 1},
                                          [](void* data) { std::free(data); });
}

// Reads through logical indices, so row padding stays out of the log.
std::vector<float> values(const MLMultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
    return out;
}

} // namespace

MorvelleFakes::MorvelleFakes() {
    auto record = recorder();
    // The lambdas copy the shared pointer, not the script, so a later script() call also reaches
    // handlers that are already built.
    add("morvelle.text", [record, script = script_](const auto&) {
        return [record, script](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& ids = call.inputArray("input_ids");
            const auto n = ids.shape().back();
            std::vector<std::int32_t> seen;
            for (std::int64_t k = 0; k < n; ++k)
                seen.push_back(static_cast<std::int32_t>(ids.value(k)));
            record([&](MorvelleCalls& log) { log.textIds.push_back(seen); });
            MLMultiArray::Shape shape{1, n};
            if (script->durationShape == DurationShape::channel) shape = {1, 1, n};
            if (script->durationShape == DurationShape::tooLong) shape = {1, n + 1};
            auto duration = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
            for (std::int64_t k = 0; k < duration->count(); ++k) {
                const auto& d = script->durations;
                // Tokens past the script's end take its last entry: with durations {3, 5}, k = 4
                // reads index 1 and gets 5. Emptiness is tested first because size() - 1 would
                // wrap around.
                const auto index = std::min<std::size_t>(static_cast<std::size_t>(k), d.empty() ? 0 : d.size() - 1);
                duration->setValue(k, d.empty() ? 2.0 : d[index]);
            }
            return {
                {"duration", MLFeatureValue(duration)},
                {"d", MLFeatureValue(features(prosody, n, script->paddedRows,
                                              [](std::int64_t c, std::int64_t k) {
                                                  // Channel 3 at position 7 gives 3.007, so a
                                                  // misplaced value shows where it came from while
                                                  // positions stay below 1000.
                                                  return static_cast<float>(c) + static_cast<float>(k) / 1000.0F;
                                              }))},
                {"asr_tok", MLFeatureValue(features(text, n, script->paddedRows, [](std::int64_t c, std::int64_t k) {
                     // The sign tells these values from those of "d"; only at (0, 0) do both give
                     // zero.
                     return -static_cast<float>(c) - static_cast<float>(k) / 1000.0F;
                 }))}};
        };
    });
    add("morvelle.acoustic", [record](const auto&) {
        return [record](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& en = call.inputArray("en");
            const auto& noise = call.inputArray("noise");
            const auto frames = en.shape().back();
            auto audio = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, frames * perFrame},
                                                        MLMultiArrayDataType::float32);
            // i / perFrame stays below the frame count, so the flat index falls in channel 0 of
            // "en": sample 1250 adds en(0, 2). The noise must hold 600 values per frame.
            for (std::int64_t i = 0; i < frames * perFrame; ++i)
                audio->setValue(i, noise.value(i) + en.value(i / perFrame));
            record([&](MorvelleCalls& log) {
                log.noise.push_back(values(noise));
                log.en.push_back(values(en));
                log.asr.push_back(values(call.inputArray("asr")));
            });
            return {{"audio", MLFeatureValue(audio)}};
        };
    });
}

std::string defaultVocab() {
    return R"({"a": 1, "b": 2, "c": 3, "T": 4, "t": 5, ".": 6, " ": 7, "h": 8, "ɛ": 9, "l": 10, "o": 11,
               "w": 12, "ɝ": 13, "d": 14, "ɾ": 15, "ʔ": 16, "?": 17, "ˈ": 18, "ə": 19})";
}

// tooLong is declared like flat, so its extra element appears only in the answer to a call.
void writeTextModel(const std::filesystem::path& folder, DurationShape durationShape) {
    FakeModel("morvelle.text")
        .input("input_ids", "int32", {1, -1})
        .output("duration", "float32",
                durationShape == DurationShape::channel ? std::vector<std::int64_t>{1, 1, -1}
                                                        : std::vector<std::int64_t>{1, -1})
        .output("d", "float32", {1, prosody, -1})
        .output("asr_tok", "float32", {1, text, -1})
        .writeCompiled(folder, "MorvelleText");
}

void writeRepository(const std::filesystem::path& folder, const std::string& vocab) {
    for (const char* variant : {"int8", "fp32"}) {
        writeTextModel(folder / variant, DurationShape::flat);
        FakeModel("morvelle.acoustic")
            .input("en", "float32", {1, prosody, -1})
            .input("asr", "float32", {1, text, -1})
            .input("noise", "float32", {1, 1, -1})
            .output("audio", "float32", {1, 1, -1})
            .writeCompiled(folder / variant, "MorvelleAcoustic");
        fakes::writeText(folder / variant / "vocab.json", vocab);
    }
}

} // namespace testsupport::morvelle
