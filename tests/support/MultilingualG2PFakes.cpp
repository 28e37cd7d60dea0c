/*
 * Runs scripted encoder and decoder kernels behind registered model kinds, so that greedy decoding
 * can be checked against known answers. The script travels as JSON parameters from
 * multilingualG2PDecoderModel to the decoder kernel, which rebuilds it on creation and picks each
 * answer from the length of its input, keeping no position of its own. Both kernels record their
 * inputs in one process-wide log behind a mutex, which MultilingualG2PCallLog reads and clears. A
 * test that counts calls therefore has to reset the log first.
 */
#include "tests/support/MultilingualG2PFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <mutex>
#include <stdexcept>

namespace testsupport::tts {
namespace {

using fakes::integerRow;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Logits = MultilingualG2PScript::Logits;

// Width of the encoder's rows; the kernel's array and both model declarations share it, so they
// change together.
constexpr std::int64_t hiddenSize = 4;

struct MultilingualCalls {
    std::mutex lock;
    std::vector<std::vector<std::int32_t>> encoderInputs; // guarded by lock
    std::vector<std::int32_t> lastDecoderInput;           // guarded by lock
    int decoderRuns = 0;                                  // guarded by lock
};

MultilingualCalls& multilingualCalls() {
    // A function-local static is initialized once even when several threads arrive together, and
    // it lives until the process ends.
    static MultilingualCalls log;
    return log;
}

platform::coreml::MLFunctionKind::Predict multilingualEncoderKernel(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto ids = integerRow(call.inputArray("input_ids"));
        // The mask must have one entry per id, each 1. A mismatch throws before the log is
        // touched, so a rejected call leaves no record.
        if (integerRow(call.inputArray("attention_mask")) != std::vector<std::int32_t>(ids.size(), 1)) {
            throw std::runtime_error("attention_mask is not all ones over input_ids");
        }
        {
            std::lock_guard guard(multilingualCalls().lock);
            multilingualCalls().encoderInputs.push_back(ids);
        }
        const auto length = static_cast<std::int64_t>(ids.size());
        auto hidden =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, length, hiddenSize}, MLMultiArrayDataType::float32);
        // Channel 0 of row i carries the id itself, which makes a row traceable to its input.
        for (std::int64_t i = 0; i < length; ++i)
            hidden->setValue({0, i, 0}, ids[static_cast<std::size_t>(i)]);
        return {{"last_hidden_state", MLFeatureValue(hidden)}};
    };
}

// Logits [1, rows, V] over storage whose rows are `rowStride` apart; the padding beyond V holds
// the highest value of all.
std::shared_ptr<MLMultiArray> logitsArray(std::int64_t rows, std::int64_t vocabulary, std::int64_t rowStride) {
    auto* storage = new float[static_cast<std::size_t>(rows * rowStride)];
    // With 384 columns and a stride of 387, elements 384 to 386 of each row hold 100. A reader
    // that ignores the strides meets them as if they were logits; with equal stride and vocabulary
    // there is no padding.
    for (std::int64_t i = 0; i < rows * rowStride; ++i)
        storage[i] = i % rowStride < vocabulary ? 0.0f : 100.0f;
    // The array takes over the storage and frees it through the deleter, which must cast back to
    // float because the buffer came from new float[].
    return std::make_shared<MLMultiArray>(
        storage, MLMultiArray::Shape{1, rows, vocabulary}, MLMultiArrayDataType::float32,
        MLMultiArray::Shape{rows * rowStride, rowStride, 1}, [](void* bytes) { delete[] static_cast<float*>(bytes); });
}

platform::coreml::MLFunctionKind::Predict multilingualDecoderKernel(const MLKindContext& context) {
    const auto& p = context.parameters();
    // The script is parsed once per kernel and captured by value, so the returned function does
    // not depend on the context staying alive.
    MultilingualG2PScript script;
    script.ids = p.at("ids").get<std::vector<std::int32_t>>();
    script.afterScript = p.at("afterScript").get<std::int32_t>();
    script.vocabularySize = p.at("vocabularySize").get<std::int64_t>();
    script.logits = static_cast<Logits>(p.at("logits").get<int>());
    return [script](const MLKernelCall& call) -> MLKernelOutputs {
        const auto sequence = integerRow(call.inputArray("decoder_input_ids"));
        const auto& hidden = call.inputArray("encoder_hidden_states");
        const auto& mask = call.inputArray("encoder_attention_mask");
        if (hidden.shape().at(1) != mask.shape().at(1)) throw std::runtime_error("hidden states and mask disagree");
        {
            std::lock_guard guard(multilingualCalls().lock);
            // Counted before the layout is chosen, so runs that answer with a malformed output are
            // logged too.
            multilingualCalls().decoderRuns++;
            multilingualCalls().lastDecoderInput = sequence;
        }
        const auto length = static_cast<std::int64_t>(sequence.size());
        // The input must hold at least one id, since the answer goes to row length - 1. For script
        // ids {100, 101}, an input of one id gets 100, two ids get 101, and three or more get
        // afterScript.
        const auto step = static_cast<std::size_t>(length - 1);
        const auto chosen = step < script.ids.size() ? script.ids[step] : script.afterScript;
        // The neighbouring id, wrapped to stay inside the vocabulary: with 384 ids, a chosen 383
        // gives decoy 0.
        const auto decoy = (chosen + 1) % script.vocabularySize;
        if (script.logits == Logits::notArray) return {{"logits", MLFeatureValue::fromDouble(chosen)}};
        if (script.logits == Logits::rank2) {
            auto flat = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, script.vocabularySize},
                                                       MLMultiArrayDataType::float32);
            flat->setValue({0, chosen}, 1.0);
            return {{"logits", MLFeatureValue(flat)}};
        }
        // The extra row of wrongLength comes last and stays at zero; the scripted answer is still
        // at row length - 1.
        const auto rows = script.logits == Logits::wrongLength ? length + 1 : length;
        const auto stride = script.vocabularySize + (script.logits == Logits::padded ? 3 : 0);
        auto logits = logitsArray(rows, script.vocabularySize, stride);
        // Earlier rows score the decoy at 50 against the answer's 1, so a maximum taken over the
        // wrong row or over the whole array gives a visibly wrong id.
        for (std::int64_t row = 0; row + 1 < length; ++row)
            logits->setValue({0, row, decoy}, 50.0);
        logits->setValue({0, length - 1, chosen}, 1.0);
        return {{"logits", MLFeatureValue(logits)}};
    };
}

} // namespace

MultilingualG2PScript MultilingualG2PScript::answering(const std::string& text) {
    MultilingualG2PScript script;
    // Reading the bytes as unsigned keeps those from 0x80 up positive: 'a' (97) becomes 100 and
    // 0xC3 becomes 198.
    for (const unsigned char byte : text)
        script.ids.push_back(static_cast<std::int32_t>(byte) + 3);
    return script;
}

void registerMultilingualG2PFakeKinds() {
    // Several tests may ask for the kinds in one process; call_once makes the repeated calls
    // harmless and lets concurrent callers wait for the first.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        registry.registerKind("multilingualG2P.fake.encoder",
                              std::make_shared<platform::coreml::MLFunctionKind>(multilingualEncoderKernel));
        registry.registerKind("multilingualG2P.fake.decoder",
                              std::make_shared<platform::coreml::MLFunctionKind>(multilingualDecoderKernel));
    });
}

void MultilingualG2PCallLog::reset() {
    // One lock covers all three fields, so a kernel running at the same time cannot record between
    // the clears.
    std::lock_guard guard(multilingualCalls().lock);
    multilingualCalls().encoderInputs.clear();
    multilingualCalls().lastDecoderInput.clear();
    multilingualCalls().decoderRuns = 0;
}

std::vector<std::vector<std::int32_t>> MultilingualG2PCallLog::encoderInputs() {
    std::lock_guard guard(multilingualCalls().lock);
    // The copy is made before the guard is released, so the caller's vector is unaffected by later
    // runs.
    return multilingualCalls().encoderInputs;
}

int MultilingualG2PCallLog::decoderRuns() {
    std::lock_guard guard(multilingualCalls().lock);
    return multilingualCalls().decoderRuns;
}

std::vector<std::int32_t> MultilingualG2PCallLog::lastDecoderInput() {
    std::lock_guard guard(multilingualCalls().lock);
    return multilingualCalls().lastDecoderInput;
}

FakeModel multilingualG2PEncoderModel() {
    return FakeModel("multilingualG2P.fake.encoder")
        .input("input_ids", "int32", {1, -1})
        .input("attention_mask", "int32", {1, -1})
        .output("last_hidden_state", "float32", {1, -1, hiddenSize});
}

FakeModel multilingualG2PDecoderModel(const MultilingualG2PScript& script) {
    // The parameter keys must match those the decoder kernel reads, and the layout enum travels as
    // its integer value.
    auto model = FakeModel("multilingualG2P.fake.decoder")
                     .input("decoder_input_ids", "int32", {1, -1})
                     .input("encoder_hidden_states", "float32", {1, -1, hiddenSize})
                     .input("encoder_attention_mask", "int32", {1, -1})
                     .parameters(Json{{"ids", script.ids},
                                      {"afterScript", script.afterScript},
                                      {"vocabularySize", script.vocabularySize},
                                      {"logits", static_cast<int>(script.logits)}}
                                     .dump());
    // The declared output has to agree with what the kernel will return. Padded and wrongLength
    // use the default because neither strides nor the row count show in a shape with open
    // dimensions.
    switch (script.logits) {
    case Logits::notArray: model.outputJson(R"({"name": "logits", "type": "double"})"); break;
    case Logits::rank2: model.output("logits", "float32", {1, -1}); break;
    default: model.output("logits", "float32", {1, -1, -1}); break;
    }
    return model;
}

std::filesystem::path writeMultilingualG2PBundles(const std::filesystem::path& modelsFolder,
                                                  const MultilingualG2PScript& script) {
    // Registration comes first so that the kinds named in the bundles are known by the time a
    // caller loads them.
    registerMultilingualG2PFakeKinds();
    multilingualG2PEncoderModel().writeCompiled(modelsFolder, "MultilingualG2PEncoder");
    multilingualG2PDecoderModel(script).writeCompiled(modelsFolder, "MultilingualG2PDecoder");
    return modelsFolder;
}

} // namespace testsupport::tts
