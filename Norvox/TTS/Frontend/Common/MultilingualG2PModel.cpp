/*
 * Turns one word into phoneme characters by running an encoder once and a decoder repeatedly.
 * `phonemize` holds the lock while it loads what is missing, turns the prefixed word into ids and
 * gets the encoder's hidden states; `decode` feeds those states and the same mask to each decoder
 * step, together with the ids chosen so far. `charactersOf` then maps the finished ids back to
 * text. A prediction that throws and one that lacks its output end in the same error, one kind for
 * each network.
 */
#include "Norvox/TTS/Frontend/Common/MultilingualG2PModel.hpp"

#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Frontend/Common/G2PDecoding.hpp"
#include "Norvox/TTS/Frontend/Common/MultilingualG2PError.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

namespace norvox {
namespace {

using G2PDecoding::bestNextId;
using G2PDecoding::int32Row;
using G2PDecoding::outputArray;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
namespace multilingualNames = ModelNames::MultilingualG2P;

// The phoneme characters of the generated ids: the bytes they stand for as UTF-8, split into
// user-perceived characters, blanks dropped.
std::optional<std::vector<std::string>> charactersOf(const std::vector<std::int32_t>& ids) {
    std::string bytes;
    for (const auto id : ids) {
        // Ids below 3 or above 258 stand for no byte and are skipped: id 100 gives byte 97, "a",
        // while id 2 gives -1.
        const auto byte = id - MultilingualG2PModel::byteOffset;
        if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
    }
    // Checked on the joined bytes, since a character outside ASCII is spread over several ids; one
    // cut off by the step limit makes the whole result none.
    if (bytes.empty() || !platform::unicode::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> characters;
    for (const auto range : platform::unicode::graphemeRanges(bytes)) {
        const auto character = range.of(bytes);
        if (platform::unicode::trimming(character, platform::unicode::isSpaceOrTab).empty()) continue;
        characters.emplace_back(character);
    }
    return characters;
}

} // namespace

MultilingualG2PModel::MultilingualG2PModel(platform::files::FileSystem& files) : files_(files) {}

void MultilingualG2PModel::loadModels() {
    // Both pointers must be set, so a load that left one of them empty is tried again on the next
    // call.
    if (encoder_ && decoder_) return;
    const auto folder = TtsCacheDirectory::ensure(files_) / "Models" / "kokoro";
    G2PDecoding::loadBundlePair(
        files_, folder, multilingualNames::encoderFile, multilingualNames::decoderFile, encoder_, decoder_,
        [](const std::string& message) { throw MultilingualG2PError::modelLoadFailed(message); });
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

void MultilingualG2PModel::ensureModelsAvailable() {
    // Taken here and in `phonemize`, not in `loadModels`: a std::mutex must not be locked twice by
    // one thread.
    std::lock_guard guard(lock_);
    loadModels();
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard guard(lock_);
    try {
        loadModels();
    } catch (...) {
        if (!platform::Environment::isSet("CI")) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }

    std::vector<std::int32_t> inputIds;
    // The loop variable is unsigned because a signed char would turn bytes from 128 up into
    // negative ids; "é" is 195, 169 and becomes 198, 172.
    for (const unsigned char byte : prefix(language) + word)
        inputIds.push_back(static_cast<std::int32_t>(byte) + byteOffset);
    // One word without padding, so every position counts.
    const auto attentionMask = int32Row(std::vector<std::int32_t>(inputIds.size(), 1));
    const MLDictionaryFeatureProvider encoderInput(
        {{"input_ids", MLFeatureValue(int32Row(inputIds))}, {"attention_mask", MLFeatureValue(attentionMask)}});
    std::shared_ptr<MLMultiArray> hiddenStates;
    try {
        hiddenStates = outputArray(*encoder_->prediction(encoderInput), "last_hidden_state");
    } catch (const std::exception&) {
        // the prediction's own error is dropped, as for a missing output
    }
    if (!hiddenStates) throw MultilingualG2PError::encoderPredictionFailed();
    return charactersOf(decode(hiddenStates, attentionMask));
}

std::vector<std::int32_t> MultilingualG2PModel::decode(const std::shared_ptr<MLMultiArray>& hiddenStates,
                                                       const std::shared_ptr<MLMultiArray>& attentionMask) const {
    std::vector<std::int32_t> sequence{padTokenId};
    // Reaching the limit is no error: the ids generated so far are returned.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const MLDictionaryFeatureProvider input({{"decoder_input_ids", MLFeatureValue(int32Row(sequence))},
                                                 {"encoder_hidden_states", MLFeatureValue(hiddenStates)},
                                                 {"encoder_attention_mask", MLFeatureValue(attentionMask)}});
        std::optional<std::int32_t> next;
        try {
            if (const auto logits = outputArray(*decoder_->prediction(input), "logits")) {
                next = bestNextId(*logits, static_cast<std::int64_t>(sequence.size()));
            }
        } catch (const std::exception&) {
            // the prediction's own error is dropped, as for a missing or misshapen output
        }
        if (!next) throw MultilingualG2PError::decoderPredictionFailed();
        if (*next == eosTokenId) break;
        sequence.push_back(*next);
    }
    // Leaves out the start token, which is there even when the end token came first, so begin() +
    // 1 is valid.
    return {sequence.begin() + 1, sequence.end()};
}

} // namespace norvox
