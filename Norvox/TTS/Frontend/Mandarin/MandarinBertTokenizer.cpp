/*
 * Turns the lines of a vocabulary file into a token-to-id map and uses it to build fixed-length
 * model inputs. load() reads the file and hands its text to fromVocabText(), which numbers the
 * lines and calls the constructor. The constructor looks up the four special ids once, so encode()
 * can use them without a check.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizer.hpp"

#include "Norvox/TTS/Frontend/Common/Utf8TextFile.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace norvox {
namespace {

std::int32_t specialId(const std::unordered_map<std::string, std::int32_t>& vocab, const std::string& token) {
    const auto found = vocab.find(token);
    if (found == vocab.end()) throw MandarinBertTokenizerLoadError::missingSpecialToken(token);
    return found->second;
}

} // namespace

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab)
    : vocab_(std::move(vocab)) {
    // Looks in vocab_, because the parameter has already been moved from.
    clsId_ = specialId(vocab_, "[CLS]");
    sepId_ = specialId(vocab_, "[SEP]");
    padId_ = specialId(vocab_, "[PAD]");
    unkId_ = specialId(vocab_, "[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(platform::files::FileSystem& files,
                                                  const std::filesystem::path& path) {
    return fromVocabText(Utf8TextFile::read(files, path), path);
}

MandarinBertTokenizer MandarinBertTokenizer::fromVocabText(std::string_view text, const std::filesystem::path& path) {
    if (text.empty()) throw LoadError::emptyVocab(path.string());
    std::unordered_map<std::string, std::int32_t> vocab;
    std::int64_t index = 0;
    for (std::size_t start = 0; start <= text.size(); ++index) {
        // Without a further line feed, find() gives npos and the minimum makes the text's end the
        // line's end; `start` then passes the size and the loop stops.
        const auto end = std::min(text.find('\n', start), text.size());
        auto piece = std::string(text.substr(start, end - start));
        const bool last = end == text.size();
        start = end + 1;
        // "a\nb\n" gives a = 0 and b = 1, with no third token. An empty line in the middle still
        // takes an id, which keeps later ids equal to their line indexes.
        if (last && piece.empty()) break; // the text after a final line feed
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        // Ids are 32-bit; a vocabulary of more than 2^31 lines cannot be represented.
        if (index > std::numeric_limits<std::int32_t>::max()) throw std::length_error("BERT vocab has too many lines");
        vocab[piece] = static_cast<std::int32_t>(index);
    }
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars,
                                                             std::int64_t maxLength) const {
    // A minimum of 2 leaves room for [CLS] and [SEP] and keeps the unsigned `length - 2` from
    // wrapping round.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(maxLength, 2));
    const auto kept = std::min(chars.size(), length - 2);
    Encoded encoded;
    encoded.inputIds.push_back(clsId_);
    for (std::size_t i = 0; i < kept; ++i) {
        // Taken before the token is added, so it is that token's own index: character 0 is at 1,
        // after [CLS].
        encoded.tokenPositionForChar.push_back(static_cast<std::int64_t>(encoded.inputIds.size()));
        const auto found = vocab_.find(chars[i]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // The mask must be filled before the ids are padded, as it takes its count of ones from their
    // size. One character with maxLength 5 gives [CLS], the character, [SEP], [PAD], [PAD] and the
    // mask 1, 1, 1, 0, 0.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId_);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

} // namespace norvox
