/*
 * Stands in for a speech recogniser whose decoder says a scripted text and checks that its caller
 * carries the caches from step to step. The bundle writer stores the script as model parameters,
 * the decoder kind reads them when it is set up, and each run picks its token from the position
 * alone. Both kinds report what they were fed to the call log of the FakeKinds object that
 * registered them.
 */
#include "tests/support/CohereFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include <functional>
#include <stdexcept>

namespace testsupport::cohere {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using Predict = MLFunctionKind::Predict;

constexpr int layers = 8;
// The scripted tokens start at this position, counted from 0, so ten tokens are fed before the
// first one comes out.
constexpr std::int64_t promptEnd = 9;

std::shared_ptr<MLMultiArray> declared(const platform::coreml::MLFeatureDescription& output) {
    return std::make_shared<MLMultiArray>(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
}

Predict encoder(const std::function<void(std::int64_t)>& record) {
    return [record](const MLKernelCall& call) -> MLKernelOutputs {
        record(fakes::firstInteger(call.inputArray("feature_length")));
        MLKernelOutputs outputs;
        // The outputs keep the zeros they are created with, since the decoder takes its tokens
        // from the script and not from the hidden states.
        for (const auto& output : call.description().outputDescriptions)
            outputs.emplace(output.name, MLFeatureValue(declared(output)));
        return outputs;
    };
}

Predict decoder(const MLKindContext& context, const std::function<void(std::int32_t)>& record) {
    // The script and the score are read once here and copied into the kernel, so a model keeps its
    // own script even when several models share one log.
    const auto script = context.parameters().value("script", std::vector<std::int32_t>{});
    const double otherLogit = context.parameters().value("otherLogit", 0.0);
    return [script, otherLogit, record](const MLKernelCall& call) -> MLKernelOutputs {
        const auto position = fakes::firstInteger(call.inputArray("position_id"));
        // The token is logged before the caches are checked, so a run that fails below still
        // counts in the log.
        record(static_cast<std::int32_t>(fakes::firstInteger(call.inputArray("input_id"))));
        const auto index = position - promptEnd;
        // Positions before 9 point to token 0. With the script {7, 8}, position 9 gives 7,
        // position 10 gives 8 and each later position gives 3.
        const std::int64_t next =
            index < 0 ? 0
                      : (static_cast<std::size_t>(index) < script.size() ? script[static_cast<std::size_t>(index)] : 3);
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            if (output.name == "logits") {
                auto logits = declared(output);
                for (std::int64_t i = 0; i < logits->count(); ++i)
                    logits->setValue(i, otherLogit);
                // A scripted id beyond the vocabulary is left out, and the logits then all hold
                // otherLogit. The scripted token has the largest score only while otherLogit is
                // below 1.
                if (next < logits->count()) logits->setValue(next, 1.0);
                outputs.emplace(output.name, MLFeatureValue(logits));
                continue;
            }
            const auto inputName = output.name.substr(0, output.name.size() - 4); // without "_out"
            const auto* input = call.input(inputName);
            // An output whose input is not declared, such as k_cache_0_out under
            // withoutFirstKeyCache, is left out of the result.
            if (!input || !input->multiArrayValue()) continue;
            const auto& cache = *input->multiArrayValue();
            for (std::int64_t p = 0; p < position; ++p) {
                // The marks are p + 1 and not p, so that a cache still full of zeros already fails
                // at position 0. A run at position 2 needs the marks 1 and 2 and adds 3.
                if (cache.value({0, 0, p, 0}) != static_cast<double>(p + 1))
                    throw std::runtime_error(inputName + " lacks the mark of position " + std::to_string(p));
            }
            // The mark goes into a copy, so the caller sees it only if it feeds the output back as
            // the next input.
            auto updated = cache.copy();
            updated->setValue({0, 0, position, 0}, static_cast<double>(position + 1));
            outputs.emplace(output.name, MLFeatureValue(updated));
        }
        return outputs;
    };
}

} // namespace

FakeKinds::FakeKinds() {
    // Both kinds capture the same recorder by value, so their kernels write to one log.
    const auto record = recorder();
    add("cohere.fake.encoder", [record](const MLKindContext&) {
        return encoder([record](std::int64_t length) {
            record([&](CallLog& log) { log.encoderFeatureLengths.push_back(length); });
        });
    });
    add("cohere.fake.decoder", [record](const MLKindContext& context) {
        return decoder(context, [record](std::int32_t token) {
            record([&](CallLog& log) {
                ++log.decoderRuns;
                log.fedTokens.push_back(token);
            });
        });
    });
}

std::filesystem::path writeCohereModels(const std::filesystem::path& folder, const BundleSpec& spec,
                                        const std::map<int, std::string>& vocabulary) {
    constexpr std::int64_t hidden = 4;
    FakeModel("cohere.fake.encoder")
        .input("input_features", "float32", {1, 128, 3500})
        .input("feature_length", "int32", {1})
        .output("hidden_states", "float32", {1, spec.encoderFrames, hidden})
        .writeCompiled(folder, "cohere_encoder");

    FakeModel decoderModel("cohere.fake.decoder");
    decoderModel.input("input_id", "int32", {1, 1})
        .input("position_id", "int32", {1, 1})
        .input("encoder_hidden_states", "float32", {1, spec.encoderFrames, hidden})
        .input("cross_attention_mask", spec.cacheType, {1, 1, 1, spec.encoderFrames});
    if (spec.v1) {
        // The growing mask of v1 has −1 as its last dimension, so this input is given as JSON text
        // instead of a fixed shape.
        decoderModel.inputJson(R"({"name": "attention_mask", "type": "multiArray", "dataType": ")" + spec.cacheType +
                               R"(", "shape": [1, 1, 1, -1]})");
    } else {
        decoderModel.input("attention_mask", spec.cacheType, {1, 1, 1, 108});
    }
    const auto declare = [&](const std::string& name, bool asInput) {
        // An empty missingOutput equals no name, so nothing is dropped by default. Inputs pass
        // through here too: "k_cache_3_out" drops just the output, while "k_cache_3" would drop
        // the input.
        if (spec.missingOutput == name) return;
        if (asInput) {
            decoderModel.input(name, spec.cacheType, {1, 8, 108, 128});
        } else {
            decoderModel.output(name, spec.cacheType, {1, 8, 108, 128});
        }
    };
    for (int layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"k", "v"}) {
            const auto name = std::string(kind) + "_cache_" + std::to_string(layer);
            if (!(spec.withoutFirstKeyCache && name == "k_cache_0")) declare(name, true);
        }
    }
    if (spec.missingOutput != "logits") decoderModel.output("logits", "float32", {1, 1, spec.vocabularySize});
    for (int layer = 0; layer < layers; ++layer) {
        for (const char* kind : {"k", "v"})
            declare(std::string(kind) + "_cache_" + std::to_string(layer) + "_out", false);
    }
    decoderModel.parameters(platform::Json{{"script", spec.script}, {"otherLogit", spec.otherLogit}}.dump());
    decoderModel.writeCompiled(folder, spec.v1 ? "cohere_decoder_cache_external" : "cohere_decoder_cache_external_v2");

    if (!vocabulary.empty()) {
        platform::Json json = platform::Json::object();
        // JSON keys are strings, so id 7 is stored under "7".
        for (const auto& [id, piece] : vocabulary)
            json[std::to_string(id)] = piece;
        fakes::writeText(folder / "vocab.json", json.dump());
    }
    return folder;
}

} // namespace testsupport::cohere
