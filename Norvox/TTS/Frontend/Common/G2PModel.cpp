/*
 * Turns a word into phoneme tokens by running an encoder once and a decoder once per produced id.
 * phonemize() takes the lock, has load() fill the vocabulary and both models, turns the word into
 * ids, lets decode() grow a sequence from the encoder's hidden states, and maps the ids back to
 * phonemes. load() and decode() use the shared members without locking, so their caller must hold
 * the lock.
 */
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Frontend/Common/G2PDecoding.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModelError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
namespace g2pNames = ModelNames::G2P;

// [1, L, L]: 0 where the column is at most the row, -10000 above the diagonal.
std::shared_ptr<MLMultiArray> causalMask(std::int64_t length) {
    auto mask = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, length, length},
                                               platform::coreml::MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(mask->dataPointer());
    for (std::int64_t row = 0; row < length; ++row) {
        // Only cells above the diagonal are written; the zeros must come from the new array. For
        // length 3, row 0 sets columns 1 and 2, row 1 sets column 2, and row 2 sets none.
        for (std::int64_t column = row + 1; column < length; ++column)
            values[row * length + column] = -10000.0f;
    }
    return mask;
}

} // namespace

G2PModel& G2PModel::shared() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static G2PModel instance(ModelHub::standard().fileSystem());
    return instance;
}

G2PModel::G2PModel(platform::files::FileSystem& files) : files_(files) {}

void G2PModel::load() {
    if (vocabulary_ && encoder_ && decoder_) return;
    const auto folder = TtsCacheDirectory::ensure(files_) / "Models" / "kokoro";
    const auto vocabularyPath = folder / g2pNames::vocabularyFile;
    if (!platform::files::exists(files_, vocabularyPath)) {
        throw G2PModelError::vocabLoadFailed(std::string(g2pNames::vocabularyFile) + " not found at " +
                                             vocabularyPath.string());
    }
    // Assigned only after parsing succeeds. If a model then fails to load, the check at the top
    // still fails next time, so the vocabulary is read again.
    vocabulary_ = G2PVocabulary::parse(platform::files::readText(files_, vocabularyPath));
    logger_.info("Loaded G2P vocab (" + std::to_string(vocabulary_->graphemeToId.size()) + " graphemes, " +
                 std::to_string(vocabulary_->idToPhoneme.size()) + " phonemes)");

    // The callback turns a missing bundle into a G2PModelError; errors from loading an existing
    // bundle pass through unchanged.
    G2PDecoding::loadBundlePair(files_, folder, g2pNames::encoderFile, g2pNames::decoderFile, encoder_, decoder_,
                                [](const std::string& message) { throw G2PModelError::modelLoadFailed(message); });
    logger_.info("Loaded G2P CoreML models");
}

void G2PModel::ensureModelsAvailable() {
    // The mutex is not recursive, so load() must not lock it again.
    std::lock_guard guard(lock_);
    load();
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    std::lock_guard guard(lock_);
    try {
        load();
    } catch (...) {
        // The bare throw keeps the original exception and its type.
        if (!platform::Environment::isSet("CI")) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    const auto& vocabulary = *vocabulary_;

    std::vector<std::int32_t> inputIds{vocabulary.bosTokenId};
    // Lookup goes by grapheme, matching the single-grapheme keys that parse() keeps. A letter with
    // a combining accent is one lookup and one id, so a word of three graphemes gives five ids
    // with the start and end ids.
    for (const auto range : platform::unicode::graphemeRanges(word)) {
        const auto found = vocabulary.graphemeToId.find(std::string(range.of(word)));
        inputIds.push_back(found != vocabulary.graphemeToId.end() ? found->second : vocabulary.unkTokenId);
    }
    inputIds.push_back(vocabulary.eosTokenId);
    const MLDictionaryFeatureProvider encoderInput({{"input_ids", MLFeatureValue(G2PDecoding::int32Row(inputIds))}});
    std::shared_ptr<MLMultiArray> hiddenStates;
    try {
        hiddenStates = G2PDecoding::outputArray(*encoder_->prediction(encoderInput), "encoder_hidden_states");
    } catch (const std::exception&) {
        // the prediction's own error is dropped, as for a missing output
    }
    // Covers both a prediction that threw and an output that is absent or no array.
    if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();

    // The start id must be here because decode() returns it as the first element. 0 is skipped
    // whatever the vocabulary says.
    const std::array skipped{0, vocabulary.bosTokenId, vocabulary.eosTokenId, vocabulary.unkTokenId};
    std::vector<std::string> phonemes;
    for (const auto id : decode(hiddenStates)) {
        if (std::ranges::find(skipped, id) != skipped.end()) continue;
        if (const auto found = vocabulary.idToPhoneme.find(id); found != vocabulary.idToPhoneme.end()) {
            phonemes.push_back(found->second);
        }
    }
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

std::vector<std::int32_t> G2PModel::decode(const std::shared_ptr<MLMultiArray>& hiddenStates) const {
    std::vector<std::int32_t> sequence{vocabulary_->bosTokenId};
    // Reaching the limit is not an error: the sequence so far is returned, at most 65 ids counting
    // the start id.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<std::int64_t>(sequence.size());
        std::vector<std::int32_t> positions(sequence.size());
        // Positions count from 2, so a sequence of three ids gets 2, 3, 4.
        for (std::size_t i = 0; i < positions.size(); ++i)
            positions[i] = static_cast<std::int32_t>(i) + 2;
        // The ids, positions and mask are rebuilt at each step because the sequence has grown by
        // one; the hidden states stay the same.
        const MLDictionaryFeatureProvider input({{"decoder_input_ids", MLFeatureValue(G2PDecoding::int32Row(sequence))},
                                                 {"encoder_hidden_states", MLFeatureValue(hiddenStates)},
                                                 {"position_ids", MLFeatureValue(G2PDecoding::int32Row(positions))},
                                                 {"causal_mask", MLFeatureValue(causalMask(length))}});
        std::optional<std::int32_t> next;
        try {
            if (const auto logits = G2PDecoding::outputArray(*decoder_->prediction(input), "logits")) {
                next = G2PDecoding::bestNextId(*logits, length);
            }
        } catch (const std::exception&) {
            // the prediction's own error is dropped, as for a missing or misshapen output
        }
        if (!next) throw G2PModelError::decoderPredictionFailed();
        // The end id stops the loop without being appended.
        if (*next == vocabulary_->eosTokenId) break;
        sequence.push_back(*next);
    }
    return sequence;
}

} // namespace norvox
