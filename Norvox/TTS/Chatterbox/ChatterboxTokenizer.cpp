/*
 * Turns text into token ids that index the text embedding table. Parsing fills the vocabulary, the
 * added tokens and the merge ranks from a tokenizer JSON. encode then puts a language tag in
 * front, normalises the text and cuts it at the added tokens; those give their id directly, while
 * the stretches between them are split by a regex and merged piece by piece with byte-pair
 * encoding. puncNorm is a separate step that the caller runs on the raw text first, and validate
 * checks the loaded ids against the embedding's row count.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxPunctuation.hpp"
#include "Norvox/TTS/Chatterbox/TokenIdRange.hpp"
#include "Norvox/TTS/Common/ByteLevelBpe.hpp"
#include "Norvox/TTS/Common/TokenizerJson.hpp"
#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

using platform::Json;
constexpr auto member = &TokenizerJson::member;
constexpr auto mergeKey = &TokenizerJson::mergeKey;
namespace unicode = platform::unicode;

// Plain replacements, applied in this order to every occurrence.
constexpr std::array<ChatterboxPunctuation::Replacement, 12> punctuationReplacements{{
    {"...", ", "},
    {"\u2026", ", "},
    {":", ","},
    {" - ", ", "},
    {";", ", "},
    {"\u2014", "-"},
    {"\u2013", "-"},
    {" ,", ","},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2018", "'"},
    {"\u2019", "'"},
}};

constexpr std::array<std::string_view, 10> sentenceEnders{".",      "!",      "?",      "-",      ",",
                                                          "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};

bool isArrayOfObjects(const Json* value) {
    return value != nullptr && value->is_array() &&
           std::ranges::all_of(*value, [](const Json& element) { return element.is_object(); });
}

} // namespace

ChatterboxTokenizer::ChatterboxTokenizer(platform::files::FileSystem& files,
                                         const std::filesystem::path& tokenizerJsonURL) {
    parse(platform::files::readText(files, tokenizerJsonURL));
}

ChatterboxTokenizer ChatterboxTokenizer::fromJson(std::string_view json) {
    ChatterboxTokenizer tokenizer;
    tokenizer.parse(json);
    return tokenizer;
}

void ChatterboxTokenizer::parse(std::string_view json) {
    const auto root = Json::parse(json);
    const auto* model = member(root, "model");
    const auto* vocab = model ? member(*model, "vocab") : nullptr;
    if (vocab == nullptr || !vocab->is_object())
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    for (const auto& [token, value] : vocab->items()) {
        const auto id = platform::jsonInteger(value);
        if (!id) {
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + token + "'");
        }
        vocab_.emplace(token, *id);
    }

    // A missing added_tokens, or one that is not an array of objects, is passed over; an entry
    // with a bad content or id is an error.
    if (const auto* added = member(root, "added_tokens"); isArrayOfObjects(added)) {
        for (const auto& entry : *added) {
            const auto* content = member(entry, "content");
            const auto* idValue = member(entry, "id");
            const auto id = idValue ? platform::jsonInteger(*idValue) : std::nullopt;
            if (content == nullptr || !content->is_string() || !id) {
                throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            }
            addedTokens_.push_back({content->get<std::string>(), *id});
        }
        // segments takes the first token that matches, so longer ones must come first: with both
        // "[a" and "[a]" present, the text "[a]" has to find the second.
        std::ranges::stable_sort(addedTokens_, std::greater<>(),
                                 [](const AddedToken& token) { return unicode::graphemeCount(token.content); });
    }

    if (const auto* merges = member(*model, "merges"); merges != nullptr && merges->is_array()) {
        for (std::size_t rank = 0; rank < merges->size(); ++rank) {
            // The rank is the place in the list, and an entry without a key leaves a gap rather
            // than moving the later ranks up. A pair listed twice keeps the later rank.
            if (auto key = mergeKey((*merges)[rank])) mergeRank_[*key] = static_cast<std::int64_t>(rank);
        }
    }

    if (const auto unknown = vocab_.find("[UNK]"); unknown != vocab_.end()) unkId_ = unknown->second;
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    if (text.empty()) return std::string(ChatterboxPunctuation::emptyRequest);
    auto result = ChatterboxPunctuation::tidy(text, punctuationReplacements, sentenceEnders);
    // Text that is reduced to nothing becomes a full stop; an empty request has its own fixed text
    // above.
    return result.empty() ? "." : result;
}

std::vector<ChatterboxTokenizer::Segment> ChatterboxTokenizer::segments(std::string_view text) const {
    std::vector<Segment> result;
    std::string pending;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const AddedToken* match = nullptr;
        // Added tokens are looked for only at '[', so one that starts otherwise is never matched.
        // That byte cannot occur inside a multi-byte UTF-8 character, so the byte-wise copy below
        // cuts none apart.
        if (text[offset] == '[') {
            for (const auto& token : addedTokens_) {
                if (!token.content.empty() && text.substr(offset).starts_with(token.content)) {
                    match = &token;
                    break;
                }
            }
        }
        if (match == nullptr) {
            pending += text[offset++];
            continue;
        }
        // The plain text before the token is put out first to keep the ids in text order; exchange
        // leaves pending empty for the next stretch.
        if (!pending.empty()) result.push_back({.text = std::exchange(pending, {})});
        result.push_back({.added = true, .id = match->id, .text = {}});
        offset += match->content.size();
    }
    if (!pending.empty()) result.push_back({.text = std::move(pending)});
    return result;
}

void ChatterboxTokenizer::appendPieceIds(std::string_view piece, std::vector<std::int64_t>& ids) const {
    std::vector<std::string> symbols;
    // Merging starts from single code points, not bytes; after nfkd a letter and its accent are
    // two symbols unless a merge joins them.
    for (const auto range : unicode::codePointRanges(piece))
        symbols.emplace_back(range.of(piece));
    symbols = ByteLevelBpe::bpe(std::move(symbols), mergeRank_);
    for (const auto& symbol : symbols) {
        const auto found = vocab_.find(symbol);
        ids.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    auto prepared = "[" + unicode::lowercased(languageId) + "]" + unicode::nfkd(unicode::lowercased(text));
    // Lower-casing comes before the spaces are replaced, or "[SPACE]" would be lower-cased too and
    // no longer match its token. "Hi you" with "en" becomes "[en]hi[SPACE]you".
    prepared = replacingAll(prepared, " ", "[SPACE]");
    std::vector<std::int64_t> ids;
    for (const auto& segment : segments(prepared)) {
        if (segment.added) {
            ids.push_back(segment.id);
            continue;
        }
        for (const auto& match : splitRegex_.allMatches(segment.text)) {
            appendPieceIds(match.range().of(segment.text), ids);
        }
    }
    return ids;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    for (const auto& [token, id] : vocab_)
        requireTokenIdInRange("tokenizer vocab", id, token, embeddingRows);
    for (const auto& token : addedTokens_)
        requireTokenIdInRange("tokenizer added-token", token.id, token.content, embeddingRows);
    // unkId_ is checked even when the vocabulary has no "[UNK]", since appendPieceIds gives it for
    // any unknown symbol.
    if (unkId_ < 0 || unkId_ >= embeddingRows) {
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
    }
}

} // namespace norvox
