/*
 * Translates text with a SentencePiece tokenizer and a CTranslate2 model, both loaded once by the
 * constructor, which throws if either fails to open. Each call cuts the text into segments, takes
 * every segment through encoding, the model and decoding in turn, and joins the results in order.
 * Segments that cannot be encoded or are too long come back unchanged, while a missing or
 * undecodable model answer throws and abandons the whole call.
 */
#include "ct2shim/Bridge.hpp"

#include "ct2shim/BridgeError.hpp"
#include "ct2shim/TranslationPolicy.hpp"

#include <exception>

namespace ct2shim {

namespace ct2 = platform::ctranslate2;

Bridge::Bridge(const std::string& modelFolder, const std::string& tokenizerPath, int threads) {
    // The tokenizer goes first, so a kit with a damaged tokenizer fails fast with its message.
    sentencepiece::util::Status status;
    try {
        status = tokenizer_.Load(tokenizerPath);
    } catch (const std::exception& error) { // the library's file reader throws on some paths
        throw BridgeError(std::string("токенизатор не открылся: ") + error.what());
    }
    // Load can also fail by returning a status, so both routes end in the same kind of error.
    if (!status.ok()) throw BridgeError("токенизатор не открылся: " + status.ToString());
    ct2::ReplicaPoolConfig pool;
    // A negative count becomes 0, so -1 gives 0 while 4 stays 4.
    pool.num_threads_per_replica = threads < 0 ? 0 : threads;
    pool.max_queued_batches = 0;
    pool.cpu_core_offset = -1;
    try {
        translator_ = std::make_unique<ct2::Translator>(modelFolder, ct2::Device::cpu, ct2::ComputeType::int8,
                                                        std::vector<int>{0}, false, pool);
    } catch (const std::exception& error) {
        throw BridgeError(std::string("модель не открылась: ") + error.what());
    }
}

std::string Bridge::translate(std::string_view text, std::string_view source, std::string_view target) const {
    const auto sourceToken = languageToken(source);
    const auto targetToken = languageToken(target);
    std::string output;
    for (auto segment : splitSegments(text))
        appendSegmentResult(output, translateSegment(segment, sourceToken, targetToken));
    // When the segments add up to nothing, the caller gets its input back instead of an empty
    // string.
    return output.empty() ? std::string(text) : output;
}

std::string Bridge::translateSegment(std::string_view segment, const std::string& sourceToken,
                                     const std::string& targetToken) const {
    if (!hasContent(segment)) return std::string(segment);
    std::vector<std::string> pieces;
    if (!tokenizer_.Encode(segment, &pieces).ok()) pieces.clear(); // passes untranslated
    // The limit counts text pieces only; the two tokens added below come on top, so the model sees
    // up to maxSegmentPieces + 2.
    if (pieces.empty() || pieces.size() > maxSegmentPieces) return std::string(segment);

    std::vector<std::string> tokens;
    tokens.reserve(pieces.size() + 2);
    tokens.push_back(sourceToken);
    tokens.insert(tokens.end(), pieces.begin(), pieces.end());
    tokens.push_back("</s>");
    // The batch holds one segment, so only the front result matters; the target token is the
    // prefix the output starts from.
    auto results =
        translator_->translate_batch({tokens}, {{targetToken}}, segmentOptions(), 0, ct2::BatchType::examples);

    // A segment the model leaves without an answer would silently vanish from the text.
    if (results.empty() || results.front().hypotheses.empty()) throw BridgeError("модель не вернула перевод отрывка");
    std::vector<std::string> kept;
    for (const auto& token : results.front().hypotheses.front())
        if (!isDroppedToken(token)) kept.push_back(token);
    // An answer made only of dropped tokens counts as no answer.
    if (kept.empty()) throw BridgeError("модель не вернула перевод отрывка");

    std::string decoded;
    auto status = tokenizer_.Decode(kept, &decoded);
    if (!status.ok()) throw BridgeError("токенизатор не собрал перевод: " + status.ToString());
    return decoded;
}

} // namespace ct2shim
