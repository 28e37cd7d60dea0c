/*
 * Fakes a grapheme-to-phoneme encoder and decoder whose output a test can work out by hand. The
 * encoder returns the input ids as its hidden states, and the decoder picks the next of them on
 * each run, so a greedy decoding loop echoes its input. The decoder also rejects wrong position
 * ids or a wrong mask. Both kernels write to one log for the whole process, which tests read and
 * clear through G2PCallLog. writeG2PFiles registers the kinds before it writes the models that
 * name them.
 */
#include "tests/support/G2PFakes.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <algorithm>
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

struct CallLog {
    std::mutex lock;
    int decoderRuns = 0;                    // guarded by lock
    std::vector<std::int32_t> positionIds;  // guarded by lock
    std::vector<std::int32_t> encoderInput; // guarded by lock
};

// One log serves every model and test in the process, so counts carry over until G2PCallLog::reset
// is called.
CallLog& callLog() {
    static CallLog log;
    return log;
}

platform::coreml::MLFunctionKind::Predict encoderKernel(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto ids = integerRow(call.inputArray("input_ids"));
        {
            std::lock_guard guard(callLog().lock);
            callLog().encoderInput = ids;
        }
        const auto length = static_cast<std::int64_t>(ids.size());
        auto hidden = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, length, 1}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < length; ++i)
            hidden->setValue({0, i, 0}, ids[static_cast<std::size_t>(i)]);
        return {{"encoder_hidden_states", MLFeatureValue(hidden)}};
    };
}

// Row i may look at columns 0 to i, which hold 0, while later columns must hold exactly -10000.
// For length 2 the positions are 2 and 3 and the mask rows are (0, -10000) and (0, 0).
void checkPositionsAndMask(const std::vector<std::int32_t>& positions, const MLMultiArray& mask) {
    const auto length = static_cast<std::int64_t>(positions.size());
    for (std::int64_t i = 0; i < length; ++i) {
        if (positions[static_cast<std::size_t>(i)] != i + 2)
            throw std::runtime_error("position ids are not 2 ... L + 1");
        for (std::int64_t j = 0; j < length; ++j) {
            if (mask.value({0, i, j}) != (j <= i ? 0.0 : -10000.0)) throw std::runtime_error("mask is not causal");
        }
    }
}

platform::coreml::MLFunctionKind::Predict decoderKernel(const MLKindContext& context) {
    // Read with at, so a decoder model has to carry this parameter; there is no fallback.
    const auto endlessId = context.parameters().at("endlessId").get<std::int32_t>();
    return [endlessId](const MLKernelCall& call) -> MLKernelOutputs {
        const auto sequence = integerRow(call.inputArray("decoder_input_ids"));
        const auto positions = integerRow(call.inputArray("position_ids"));
        // Runs before the log is touched, so a rejected call neither counts as a run nor replaces
        // the last position ids.
        checkPositionsAndMask(positions, call.inputArray("causal_mask"));
        const auto& hidden = call.inputArray("encoder_hidden_states");
        {
            std::lock_guard guard(callLog().lock);
            callLog().decoderRuns++;
            callLog().positionIds = positions;
        }
        const auto length = static_cast<std::int64_t>(sequence.size());
        std::int32_t chosen = endlessId;
        if (endlessId < 0) {
            // The sequence length is the index of the next id, which skips the encoder's first
            // one. For encoder ids 1, 12, 10, 2, lengths 1, 2 and 3 choose 12, 10 and 2; longer
            // sequences stay on the last id. A non-negative endlessId bypasses this and is chosen
            // on every run.
            const auto position = std::min(length, hidden.shape().at(1) - 1);
            chosen = static_cast<std::int32_t>(hidden.value({0, position, 0}));
        }
        // Leaves room for the chosen id and its decoy: id 12 gives 64 columns, id 100 gives 108.
        const auto vocabulary = std::max<std::int64_t>(64, chosen + 8);
        auto logits =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, length, vocabulary}, MLMultiArrayDataType::float32);
        logits->setValue({0, length - 1, chosen}, 1.0);
        // The decoy's 5.0 beats the real 1.0, so a caller that reads the first row or the maximum
        // of the whole array gets the wrong id. With a single row it would override the answer, so
        // it is left out.
        if (length > 1) logits->setValue({0, 0, (chosen + 1) % vocabulary}, 5.0); // a decoy on an earlier row
        return {{"logits", MLFeatureValue(logits)}};
    };
}

void registerKinds() {
    static std::once_flag once;
    // writeG2PFiles may run many times in a process, but the shared registry gets each kind once.
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        registry.registerKind("g2p.fake.encoder", std::make_shared<platform::coreml::MLFunctionKind>(encoderKernel));
        registry.registerKind("g2p.fake.decoder", std::make_shared<platform::coreml::MLFunctionKind>(decoderKernel));
    });
}

} // namespace

// Letters a to z take ids 10 to 35 and map to their capitals, so "c" is 12 and comes back as "C".
// The letter q has id 26 but no phoneme, which gives tests an id that cannot be looked up.
std::string g2pVocabularyJson() {
    Json graphemes = Json::object();
    Json phonemes = Json::object();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const int id = 10 + (letter - 'a');
        graphemes[std::string(1, letter)] = id;
        if (letter != 'q') phonemes[std::to_string(id)] = std::string(1, static_cast<char>(letter - 'a' + 'A'));
    }
    return Json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}}.dump();
}

void G2PCallLog::reset() {
    std::lock_guard guard(callLog().lock);
    callLog().decoderRuns = 0;
    callLog().positionIds.clear();
    callLog().encoderInput.clear();
}

int G2PCallLog::decoderRuns() {
    std::lock_guard guard(callLog().lock);
    return callLog().decoderRuns;
}

// Returns a copy made under the lock, so a later run cannot change what the caller holds.
std::vector<std::int32_t> G2PCallLog::lastPositionIds() {
    std::lock_guard guard(callLog().lock);
    return callLog().positionIds;
}

std::vector<std::int32_t> G2PCallLog::lastEncoderInput() {
    std::lock_guard guard(callLog().lock);
    return callLog().encoderInput;
}

FakeModel g2pEncoderModel() {
    return FakeModel("g2p.fake.encoder")
        .input("input_ids", "int32", {1, -1})
        .output("encoder_hidden_states", "float32", {1, -1, 1});
}

// The last axis of logits is open because the kernel's column count grows with the chosen id. This
// only describes the model; the kind is registered by writeG2PFiles.
FakeModel g2pDecoderModel(std::int32_t endlessId) {
    return FakeModel("g2p.fake.decoder")
        .input("decoder_input_ids", "int32", {1, -1})
        .input("position_ids", "int32", {1, -1})
        .input("causal_mask", "float32", {1, -1, -1})
        .input("encoder_hidden_states", "float32", {1, -1, 1})
        .output("logits", "float32", {1, -1, -1})
        .parameters(Json{{"endlessId", endlessId}}.dump());
}

void writeG2PFiles(const std::filesystem::path& modelsFolder, const std::string& vocabularyJson,
                   std::int32_t endlessId) {
    registerKinds();
    platform::files::createDirectories(modelsFolder);
    // An empty text means that no vocabulary file is written, and one already in the folder stays
    // as it is.
    if (!vocabularyJson.empty()) platform::files::writeAtomically(modelsFolder / "g2p_vocab.json", vocabularyJson);
    g2pEncoderModel().writeCompiled(modelsFolder, "G2PEncoder");
    g2pDecoderModel(endlessId).writeCompiled(modelsFolder, "G2PDecoder");
}

} // namespace testsupport::tts
