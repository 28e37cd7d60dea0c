/*
 * Replaces the three models of a speech pipeline with kernels whose results a test can work out by
 * hand, and writes a model repository that uses the same kernel ids. The encoder turns token ids
 * into values, the decoder returns the difference between its text condition and x, and the
 * vocoder makes a tone as long as the filled part of its mel input. The kernels log what they were
 * given through one recorder, so tests can check both the inputs and the order of calls to a
 * model.
 */
#include "tests/support/LuxTtsFakes.hpp"

#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/LuxTtsFixtures.hpp"

#include <cmath>
#include <numbers>
#include <set>

namespace testsupport::luxtts {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Token positions, decoder frames and values per row, shared by the kernels and the shapes written
// to the repository.
constexpr std::int64_t slots = 256, frames = 1024, dim = 100;

std::shared_ptr<MLMultiArray> floats(MLMultiArray::Shape shape) {
    return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Speech of `length` samples at 48 kHz: a tone cut by `pauses` silences of 100 ms.
std::vector<float> speech(std::int64_t length, int pauses) {
    constexpr std::int64_t gap = 4800;
    std::vector<float> audio(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    // Gives up pauses until the tone segments are at least as long as a gap. With 20000 samples, 2
    // pauses leave 10400 for three segments that need 14400, so 1 remains, with two tones of 7600.
    while (pauses > 0 && length - pauses * gap < (pauses + 1) * gap)
        --pauses;
    const auto tone = pauses > 0 ? (length - pauses * gap) / (pauses + 1) : length;
    for (std::int64_t i = 0; i < length; ++i) {
        const auto inSegment = i % (tone + gap);
        // Past the last pause everything is tone, including samples left over by the division.
        // With 1 pause in 20000 samples, 7600 to 12399 are silent and the rest is loud.
        const bool loud = inSegment < tone || i / (tone + gap) >= pauses;
        audio[static_cast<std::size_t>(i)] =
            loud ? static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 48000.0))
                 : 0.0F;
    }
    return audio;
}

} // namespace

LuxTtsFakes::LuxTtsFakes(const std::vector<int>& pausesByCall) {
    auto record = recorder();
    add("luxtts.textEncoder", [record](const auto&) {
        return [record](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& tokens = call.inputArray("tokens");
            const auto& mask = call.inputArray("padding_mask");
            auto embeds = floats({1, slots, dim});
            std::vector<std::int64_t> seen;
            for (std::int64_t i = 0; i < slots; ++i) {
                // A mask value of 0 marks a position in use. Only those ids are logged, while
                // padding is embedded as well.
                if (mask.value(i) == 0.0) seen.push_back(static_cast<std::int64_t>(tokens.value(i)));
                // A row repeats its id divided by 100, so token 7 becomes 0.07 throughout and can
                // be recognised further on.
                for (std::int64_t c = 0; c < dim; ++c)
                    embeds->setValue(i * dim + c, tokens.value(i) / 100.0);
            }
            record([&](LuxTtsCalls& log) { log.encoderTokens.push_back(seen); });
            return {{"token_embeds", MLFeatureValue(embeds)}};
        };
    });
    add("luxtts.decoder", [record](const auto&) {
        return [record](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& x = call.inputArray("x");
            const auto& text = call.inputArray("text_condition");
            const auto& mask = call.inputArray("padding_mask");
            DecoderCall seen{static_cast<float>(call.inputArray("t").value(0)),
                             static_cast<float>(call.inputArray("guidance_scale").value(0)),
                             {},
                             0};
            // Counts the leading unmasked frames; a 0 after the first masked frame is not counted.
            while (seen.frames < frames && mask.value(seen.frames) == 0.0)
                ++seen.frames;
            for (std::int64_t i = 0; i < seen.frames * dim; ++i)
                seen.x.push_back(static_cast<float>(x.value(i)));
            auto v = floats({1, frames, dim});
            // Adding v to x once in full lands on the text condition: with text 0.07 and x 0.02, v
            // is 0.05. The speech condition has no influence.
            for (std::int64_t i = 0; i < frames * dim; ++i)
                v->setValue(i, text.value(i) - x.value(i));
            record([&](LuxTtsCalls& log) { log.decoder.push_back(std::move(seen)); });
            return {{"v", MLFeatureValue(v)}};
        };
    });
    add("luxtts.vocoder", [record, pausesByCall](const auto&) {
        return [record, pausesByCall](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& mel = call.inputArray("mel");
            const auto buckets = mel.shape()[2];
            // Padding is recognised by exact equality in the first mel bin, so it must be this
            // logarithm computed in float. A filled column with that very value there would end
            // the count early.
            const float floor = std::log(1e-7F);
            std::int64_t columns = 0;
            while (columns < buckets && static_cast<float>(mel.value({0, 0, columns})) != floor)
                ++columns;
            std::size_t index = 0;
            record([&](LuxTtsCalls& log) {
                // The number of calls logged so far is this call's index, so it is read before the
                // entry is added.
                index = log.vocoderBuckets.size();
                log.vocoderBuckets.push_back(buckets);
                log.vocoderColumns.push_back(columns);
                log.vocoderFirstValue.push_back(static_cast<float>(mel.value({0, 0, 0})));
            });
            // The last entry serves any further calls: with {2, 0}, the first call gets 2 pauses
            // and later ones get none.
            const int pauses = pausesByCall.empty() ? 0 : pausesByCall[std::min(index, pausesByCall.size() - 1)];
            // One column fewer than the filled ones, at 512 samples each: 100 columns give 50688
            // samples, at the start of the 144384 that a 282-column input returns. With no filled
            // column the length is negative and speech() returns nothing.
            const auto wave = speech(512 * (columns - 1), pauses);
            auto audio = floats({1, 1, 512 * buckets});
            std::copy(wave.begin(), wave.end(), static_cast<float*>(audio->dataPointer()));
            return {{"audio", MLFeatureValue(audio)}};
        };
    });
}

std::string defaultTokens() {
    std::string tokens = "_\t0\n \t1\n";
    std::int64_t id = 2;
    for (const char* mark : {",", ".", ";", ":", "!", "?", "-"})
        tokens += std::string(mark) + "\t" + std::to_string(id++) + "\n";
    // Lists what already has an id: 0 and 1 above and 2 to 8 for the marks. Characters from the
    // lexicons start at 9.
    std::set<std::string> seen{"_", " ", ",", ".", ";", ":", "!", "?", "-"};
    for (const auto& text : {tinyLexicon(), tinyAux()}) {
        // Goes by code point, so a phonetic symbol of several bytes stays one token.
        for (const auto range : platform::unicode::codePointRanges(text)) {
            const std::string scalar(range.of(text));
            // Tabs and line ends separate the entries of the token file, so they cannot be tokens
            // themselves. The insert comes last and also rejects repeats.
            if (scalar == "\n" || scalar == "\t" || scalar == "\r" || scalar == "\"" || !seen.insert(scalar).second)
                continue;
            tokens += scalar + "\t" + std::to_string(id++) + "\n";
        }
    }
    return tokens;
}

void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options) {
    for (const auto& variant : options.variants) {
        FakeModel("luxtts.textEncoder")
            .input("tokens", "int32", {1, slots})
            .input("padding_mask", "float32", {1, slots})
            .output("token_embeds", "float32", {1, slots, dim})
            .writeCompiled(folder / variant, "TextEncoder");
        FakeModel("luxtts.decoder")
            .input("t", "float32", {1})
            .input("x", "float32", {1, frames, dim})
            .input("text_condition", "float32", {1, frames, dim})
            .input("speech_condition", "float32", {1, frames, dim})
            .input("guidance_scale", "float32", {1})
            .input("padding_mask", "float32", {1, frames})
            .output("v", "float32", {1, frames, dim})
            .writeCompiled(folder / variant, "FmDecoder");
    }
    // The vocoders are written once, in a folder of their own beside the variants. Their output is
    // 512 samples per column, as the kernel returns it.
    for (const std::int64_t bucket : {282, 555}) {
        FakeModel("luxtts.vocoder")
            .input("mel", "float32", {1, dim, bucket})
            .output("audio", "float32", {1, 1, 512 * bucket})
            .writeCompiled(folder / "vocoder", "Vocoder" + std::to_string(bucket));
    }
    // An empty string selects the default table, so these options cannot produce an empty token
    // file.
    fakes::writeText(folder / "tokens.txt", options.tokens.empty() ? defaultTokens() : options.tokens);
    if (options.config) fakes::writeText(folder / "config.json", "{}");
}

} // namespace testsupport::luxtts
