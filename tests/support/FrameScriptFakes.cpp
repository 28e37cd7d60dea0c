/*
 * Turns a script of weights and tokens into audio samples, and supplies fake model kernels that
 * carry them through a speech pipeline, so a test can predict the logits. scriptedSamples encodes
 * each frame as a waveform, the preprocessor averages it back into feature columns, and from there
 * either the Paraformer encoder, alphas and decoder or the single SenseVoice encoder produce the
 * output. The two write functions put models on disk that refer to the kernels by the kind strings
 * FakeKinds adds. The encoders and the decoder also note their runs in a CallLog.
 */
#include "tests/support/FrameScriptFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace testsupport::framescript {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = platform::coreml::MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

constexpr std::int64_t samplesPerFrame = 960;
constexpr std::int64_t half = samplesPerFrame / 2;
// Being a power of two, 64 keeps (token + 1) / 64 exact in a float. The highest script token, 62,
// gives 63 / 64, just under full scale.
constexpr double levels = 64.0;
constexpr std::int64_t featureDim = 560;
constexpr std::int64_t encoderDim = 512;

// Copies the output's declared shape and replaces axis 1, which the model files declare as -1,
// with the real row count. The element type comes from the declaration too, so the spec's
// encoderType decides how enc_out is stored.
std::shared_ptr<MLMultiArray> declaredWithRows(const MLKernelCall& call, const std::string& name, std::int64_t rows) {
    const auto& constraint = *call.description().outputDescription(name)->multiArrayConstraint;
    auto shape = constraint.shape;
    shape[1] = rows;
    return std::make_shared<MLMultiArray>(shape, constraint.dataType);
}

// The fallback applies when the model was written without the parameter, which is how the writers
// express an optional limit that is not set.
std::int64_t integerParameter(const MLKindContext& context, const char* name, std::int64_t fallback) {
    return context.parameters().value(name, fallback);
}

Predict preprocessor(const MLKindContext& context) {
    const auto width = integerParameter(context, "width", featureDim);
    return [width](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& waveform = call.inputArray("waveform");
        // Integer division drops a trailing partial frame: 2000 samples give 2 frames and the last
        // 80 are ignored.
        const auto frames = waveform.shape()[1] / samplesPerFrame;
        auto features = std::make_shared<MLMultiArray>(Shape{1, frames, width}, MLMultiArrayDataType::float32);
        for (std::int64_t f = 0; f < frames; ++f) {
            double weight = 0, code = 0;
            for (std::int64_t k = 0; k < half; ++k) {
                weight += waveform.value({0, f * samplesPerFrame + k}) / 32768.0;
                code += waveform.value({0, f * samplesPerFrame + half + k}) / 32768.0;
            }
            // Token 5 is scripted as 6 / 64 = 0.09375; the mean times 64 is 6 again, and less 1 is
            // 5. A silent half averages 0 and yields -1. Rounding absorbs small errors in the
            // samples.
            const auto token = static_cast<double>(std::lround(code / half * levels) - 1);
            features->setValue({0, f, 0}, static_cast<float>(weight / half));
            features->setValue({0, f, 1}, token);
            // The token is repeated in the last column so that a copy made with a wrong stride
            // shows up as two columns that differ, which paraformerEncoder checks.
            features->setValue({0, f, width - 1}, token);
        }
        return {{"features", MLFeatureValue(features)}};
    };
}

Predict paraformerEncoder(const MLKindContext& context, const std::function<void(std::int64_t, std::int64_t)>& record) {
    // The default of 2 to the power 40 acts as no limit, since the min below then picks the bucket
    // size.
    const auto rowLimit = integerParameter(context, "rows", std::int64_t{1} << 40);
    return [rowLimit, record](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& speech = call.inputArray("speech");
        const auto length = fakes::firstInteger(call.inputArray("speech_lengths"));
        // Recorded before the column check, so a run that ends in the exception below is in the
        // log as well.
        record(speech.shape()[1], length);
        auto encoded = declaredWithRows(call, "enc_out", std::min(speech.shape()[1], rowLimit));
        // Rows are filled only while they lie within both the valid length and the output: length
        // 60 with 50 output rows fills 50. Padding rows are left unwritten.
        for (std::int64_t t = 0; t < std::min(length, encoded->shape()[1]); ++t) {
            if (speech.value({0, t, 1}) != speech.value({0, t, featureDim - 1}))
                throw std::runtime_error("speech frame misread at " + std::to_string(t));
            encoded->setValue({0, t, 0}, speech.value({0, t, 0}));
            // Adding 1 makes silence 0 instead of -1, so it adds nothing to a weighted sum. Three
            // rows of token 5 hold 6 each, and weights 0.4, 0.4 and 0.2 give 2.4 + 2.4 + 1.2 = 6,
            // which the decoder turns back into 5.
            encoded->setValue({0, t, 1}, speech.value({0, t, 1}) + 1);
            encoded->setValue({0, t, encoderDim - 1}, speech.value({0, t, 1}) + 1);
        }
        return {{"enc_out", MLFeatureValue(encoded)}};
    };
}

Predict paraformerAlphas(const MLKindContext& context) {
    const auto countLimit = integerParameter(context, "count", std::int64_t{1} << 40);
    return [countLimit](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& encoded = call.inputArray("enc_out");
        // A "count" below the row number makes alphas shorter than enc_out, so a test can present
        // the caller with lengths that disagree.
        const auto count = std::min(encoded.shape()[1], countLimit);
        auto alphas = std::make_shared<MLMultiArray>(Shape{1, count}, MLMultiArrayDataType::float32);
        for (std::int64_t t = 0; t < count; ++t)
            alphas->setValue({0, t}, encoded.value({0, t, 0}));
        return {{"alphas", MLFeatureValue(alphas)}};
    };
}

Predict paraformerDecoder(const std::function<void()>& record) {
    return [record](const MLKernelCall& call) -> MLKernelOutputs {
        record();
        const auto& enc = call.inputArray("enc");
        const auto& ac = call.inputArray("ac");
        const auto elen = fakes::firstInteger(call.inputArray("elen"));
        const auto tokens = fakes::firstInteger(call.inputArray("tn"));
        // Only the first elen rows are compared; what the caller leaves in the padding after them
        // does not matter.
        for (std::int64_t t = 0; t < elen; ++t) {
            if (enc.value({0, t, 1}) != enc.value({0, t, encoderDim - 1}))
                throw std::runtime_error("decoder encoder row misread at " + std::to_string(t));
        }
        // The writer declares every axis of logits with a fixed size, so the declared shape can be
        // used directly, without declaredWithRows.
        auto logits = std::make_shared<MLMultiArray>(
            call.description().outputDescription("logits")->multiArrayConstraint->shape, MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < std::min(tokens, logits->shape()[1]); ++k) {
            // A sum of weighted floats may land beside the whole number, so it is rounded before
            // the 1 is taken off.
            const auto token = std::lround(ac.value({0, k, 1})) - 1;
            // An embedding of zero gives -1, and a token at or past the vocabulary size has no
            // column; in both cases the row stays unmarked.
            if (token >= 0 && token < logits->shape()[2]) logits->setValue({0, k, token}, 1.0);
        }
        return {{"logits", MLFeatureValue(logits)}};
    };
}

Predict senseVoiceEncoder(const std::function<void(std::int64_t, std::int64_t, std::int32_t, std::int32_t)>& record) {
    return [record](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& speech = call.inputArray("speech");
        const auto bucket = speech.shape()[1];
        const auto length = fakes::firstInteger(call.inputArray("speech_lengths"));
        const auto language = static_cast<std::int32_t>(fakes::firstInteger(call.inputArray("language")));
        const auto textNorm = static_cast<std::int32_t>(fakes::firstInteger(call.inputArray("textnorm")));
        record(bucket, length, language, textNorm);
        auto logits = declaredWithRows(call, "ctc_logits", bucket + 4);
        const auto vocabulary = logits->shape()[2];
        // Ids outside the vocabulary are dropped instead of written out of bounds: with 12
        // columns, language 3 asks for column 13 and frame 0 stays unmarked.
        const auto mark = [&](std::int64_t frame, std::int64_t token) {
            if (token >= 0 && token < vocabulary) logits->setValue({0, frame, token}, 1.0);
        };
        mark(0, 10 + language);
        mark(1, 20);
        mark(2, 21);
        mark(3, textNorm == 15 ? 22 : 23);
        for (std::int64_t t = 0; t < bucket; ++t) {
            // The length test comes first, so the weight of a padding frame is not read.
            const bool loud = t < length && speech.value({0, t, 0}) > 0;
            // Padding gets a token of its own instead of the blank, so a caller that decodes past
            // the valid length produces visible extra tokens. A loud frame without a token yields
            // -1, which mark ignores.
            mark(4 + t, t >= length ? 7 : loud ? std::lround(speech.value({0, t, 1})) : 0);
        }
        return {{"ctc_logits", MLFeatureValue(logits)}};
    };
}

// The position in the array is the id, so the special pieces must replace ids 0 to 2 and not be
// inserted before them.
std::string defaultVocabulary(std::int64_t size, bool withSpecials) {
    platform::Json pieces = platform::Json::array();
    for (int id = 0; id < size; ++id) {
        if (withSpecials && id < 3) {
            pieces.push_back(id == 0 ? "<blank>" : id == 1 ? "<s>" : "</s>");
        } else {
            pieces.push_back(defaultPiece(id));
        }
    }
    return pieces.dump();
}

} // namespace

// The samples start at zero, so a frame without a token needs only its weight written. Weights are
// not range checked.
std::vector<float> scriptedSamples(const std::vector<Frame>& frames) {
    std::vector<float> samples(frames.size() * samplesPerFrame, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto start = samples.begin() + static_cast<std::ptrdiff_t>(f * samplesPerFrame);
        std::fill_n(start, half, frames[f].weight);
        if (frames[f].token) {
            // Token -1 would encode as 0, the same as silence, and 63 would need the full level of
            // 1.0.
            if (*frames[f].token < 0 || *frames[f].token > 62) throw std::invalid_argument("script tokens are 0 to 62");
            std::fill_n(start + half, half, static_cast<float>((*frames[f].token + 1) / levels));
        }
    }
    return samples;
}

// Tokens {5, 7} with a silence of 2 give 2 * (3 + 2) = 10 frames. The silence must not be
// negative, because the cast would turn it into a huge count.
std::vector<Frame> tokenFrames(const std::vector<int>& tokens, int silence) {
    std::vector<Frame> frames;
    for (const auto token : tokens) {
        for (const float weight : {0.4f, 0.4f, 0.2f})
            frames.push_back({weight, token});
        frames.insert(frames.end(), static_cast<std::size_t>(silence), Frame{});
    }
    return frames;
}

// The kind strings must match those the write functions put into the models. Each recording kernel
// holds its own copy of the recorder; the preprocessor and the alphas kernel log nothing.
FakeKinds::FakeKinds() {
    const auto record = recorder();
    add("nar.fake.preprocessor", preprocessor);
    add("paraformer.fake.encoder", [record](const MLKindContext& context) {
        return paraformerEncoder(context, [record](std::int64_t bucket, std::int64_t length) {
            // This lambda refers to the enclosing parameters by reference, so it is valid only
            // while the record call is running.
            record([&](CallLog& log) {
                log.encoderBuckets.push_back(bucket);
                log.encoderLengths.push_back(length);
            });
        });
    });
    add("paraformer.fake.alphas", paraformerAlphas);
    add("paraformer.fake.decoder", [record](const MLKindContext&) {
        return paraformerDecoder([record] { record([](CallLog& log) { ++log.decoderRuns; }); });
    });
    // Shares encoderBuckets and encoderLengths with the Paraformer encoder, so runs of both kinds
    // on one log end up in the same lists.
    add("sensevoice.fake.encoder", [record](const MLKindContext&) {
        return senseVoiceEncoder(
            [record](std::int64_t bucket, std::int64_t length, std::int32_t language, std::int32_t textNorm) {
                record([&](CallLog& log) {
                    log.encoderBuckets.push_back(bucket);
                    log.encoderLengths.push_back(length);
                    log.languages.push_back(language);
                    log.textNorms.push_back(textNorm);
                });
            });
    });
}

std::string defaultPiece(int id) {
    static const char* const tags[] = {"<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>"};
    if (id >= 10 && id < 16) return tags[id - 10];
    if (id >= 20 && id < 24)
        return id == 20 ? "<|NEUTRAL|>" : id == 21 ? "<|Speech|>" : id == 22 ? "<|withitn|>" : "<|woitn|>";
    // The hex escape ends at "p" because that is not a hex digit; a digit or a letter from a to f
    // there would be read as part of the escape.
    return "\xE2\x96\x81p" + std::to_string(id);
}

std::filesystem::path writeParaformerModels(const std::filesystem::path& folder, const ParaformerSpec& spec) {
    FakeModel("nar.fake.preprocessor")
        .input("waveform", "float32", {1, -1})
        .output("features", "float32", {1, -1, featureDim})
        .writeCompiled(folder, "ParaformerPreprocessor");
    auto encoder = FakeModel("paraformer.fake.encoder")
                       .input("speech", "float32", {1, -1, featureDim})
                       .input("speech_lengths", "int32", {1})
                       .output("enc_out", spec.encoderType, {1, -1, encoderDim});
    // Written only when set, so that the kernel otherwise falls back to one output row for each
    // input row.
    if (spec.encoderRows) encoder.parameters(platform::Json{{"rows", *spec.encoderRows}}.dump());
    // The int8 flag changes only the encoder and decoder names; the preprocessor, alphas and
    // vocabulary keep theirs.
    encoder.writeCompiled(folder, spec.int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder");
    if (!spec.withoutAlphas) {
        auto alphas = FakeModel("paraformer.fake.alphas")
                          .input("enc_out", spec.encoderType, {1, -1, encoderDim})
                          .output("alphas", "float32", {1, -1});
        if (spec.alphaCount) alphas.parameters(platform::Json{{"count", *spec.alphaCount}}.dump());
        if (spec.alphasAsPackage) {
            alphas.writePackage(folder, "ParaformerCifAlphas");
        } else {
            alphas.writeCompiled(folder, "ParaformerCifAlphas");
        }
    }
    FakeModel("paraformer.fake.decoder")
        .input("enc", "float32", {1, 512, encoderDim})
        .input("elen", "int32", {1})
        .input("ac", "float32", {1, 128, encoderDim})
        .input("tn", "int32", {1})
        .output("logits", "float32", {1, spec.logitRows, spec.vocabularySize})
        .writeCompiled(folder, spec.int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder");
    // A given text is written as it stands, without parsing, so it need not match vocabularySize.
    fakes::writeText(folder / "vocab.json",
                     spec.vocabularyJson.empty() ? defaultVocabulary(spec.vocabularySize, true) : spec.vocabularyJson);
    return folder;
}

std::filesystem::path writeSenseVoiceModels(const std::filesystem::path& folder, const SenseVoiceSpec& spec) {
    // featureWidth goes into both the declared shape and the "width" parameter, since the kernel
    // sizes its array from the latter. The encoder below keeps its 560 columns whatever the width.
    auto preprocessor = FakeModel("nar.fake.preprocessor")
                            .input("waveform", "float32", {1, -1})
                            .output("features", "float32", {1, -1, spec.featureWidth})
                            .parameters(platform::Json{{"width", spec.featureWidth}}.dump());
    if (spec.preprocessorAsPackage) {
        preprocessor.writePackage(folder, "SenseVoicePreprocessor");
    } else {
        preprocessor.writeCompiled(folder, "SenseVoicePreprocessor");
    }
    FakeModel("sensevoice.fake.encoder")
        .input("speech", "float32", {1, -1, featureDim})
        .input("speech_lengths", "int32", {1})
        .input("language", "int32", {1})
        .input("textnorm", "int32", {1})
        .output("ctc_logits", "float32", {1, -1, spec.vocabularySize})
        .writeCompiled(folder, spec.encoderName);
    fakes::writeText(folder / "vocab.json",
                     spec.vocabularyJson.empty() ? defaultVocabulary(spec.vocabularySize, false) : spec.vocabularyJson);
    return folder;
}

} // namespace testsupport::framescript
