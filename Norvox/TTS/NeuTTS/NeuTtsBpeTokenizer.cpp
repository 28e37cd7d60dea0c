/*
 * Turns a tokenizer.json into lookup tables, and text into ids with them. parse fills the
 * vocabulary, merge ranks, added tokens and split regex; both ways of construction run it before
 * the object is handed out, so encode and specialTokenId only read. encode cuts the text with the
 * regex, maps the bytes of each piece to characters, merges those by rank and looks the resulting
 * symbols up in the vocabulary.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"

#include "Norvox/TTS/Common/TokenizerJson.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"

#include <algorithm>
#include <optional>

namespace norvox {
namespace {

using platform::Json;
constexpr auto member = &TokenizerJson::member;
constexpr auto mergeKey = &TokenizerJson::mergeKey;

// The pattern of a "Split" pre-tokenizer with a "Regex" pattern.
std::optional<std::string> patternOf(const Json& pretokenizer) {
    const auto* type = member(pretokenizer, "type");
    const auto* pattern = member(pretokenizer, "pattern");
    const auto* regex = pattern ? member(*pattern, "Regex") : nullptr;
    if (type && type->is_string() && type->get<std::string>() == "Split" && regex && regex->is_string()) {
        return regex->get<std::string>();
    }
    return std::nullopt;
}

// A pattern on the pre-tokenizer itself wins, then the first matching element of its list. One
// non-object element makes the whole list count as absent, and parse then falls back to the
// built-in pattern.
std::optional<std::string> extractSplitPattern(const Json& root) {
    const auto* pre = member(root, "pre_tokenizer");
    if (pre == nullptr || !pre->is_object()) return std::nullopt;
    if (auto own = patternOf(*pre)) return own;
    const auto* list = member(*pre, "pretokenizers");
    if (list == nullptr || !list->is_array() ||
        !std::ranges::all_of(*list, [](const Json& element) { return element.is_object(); })) {
        return std::nullopt;
    }
    for (const auto& element : *list) {
        if (auto pattern = patternOf(element)) return pattern;
    }
    return std::nullopt;
}

} // namespace

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(platform::files::FileSystem& files,
                                       const std::filesystem::path& tokenizerJsonURL) {
    parse(platform::files::readText(files, tokenizerJsonURL));
}

NeuTtsBpeTokenizer NeuTtsBpeTokenizer::fromJson(std::string_view json) {
    NeuTtsBpeTokenizer tokenizer;
    tokenizer.parse(json);
    return tokenizer;
}

void NeuTtsBpeTokenizer::parse(std::string_view json) {
    const auto root = Json::parse(json);
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
    const auto* model = member(root, "model");
    const auto* vocab = model ? member(*model, "vocab") : nullptr;
    if (vocab == nullptr || !vocab->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    for (const auto& [token, value] : vocab->items()) {
        if (const auto id = platform::jsonInteger(value)) vocab_[token] = *id;
    }
    // A vocab was found above, so model cannot be null here.
    const auto* merges = member(*model, "merges");
    if (merges == nullptr || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    for (std::size_t rank = 0; rank < merges->size(); ++rank) {
        // The rank is the array position, so a skipped element leaves a gap but keeps the order:
        // with a malformed second merge, the first and third get ranks 0 and 2. A repeated merge
        // keeps its last rank.
        if (auto key = mergeKey((*merges)[rank])) mergeRank_[*key] = static_cast<std::int64_t>(rank);
    }
    // Optional, unlike vocab and merges: a missing list, or one holding a non-object, leaves
    // addedTokens_ empty instead of throwing.
    if (const auto* added = member(root, "added_tokens");
        added && added->is_array() &&
        std::ranges::all_of(*added, [](const Json& element) { return element.is_object(); })) {
        for (const auto& entry : *added) {
            const auto* content = member(entry, "content");
            const auto* idValue = member(entry, "id");
            const auto id = idValue ? platform::jsonInteger(*idValue) : std::nullopt;
            if (content && content->is_string() && id) addedTokens_[content->get<std::string>()] = *id;
        }
    }
    splitRegex_ =
        std::make_shared<const platform::Regex>(extractSplitPattern(root).value_or(std::string(builtInPattern)));
}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    for (const auto& match : splitRegex_->allMatches(text)) {
        for (const auto& symbol :
             ByteLevelBpe::bpe(ByteLevelBpe::mapBytes(match.range().of(text), byteChars_), mergeRank_)) {
            // A symbol absent from the vocabulary adds no id and raises no error, so the result
            // can be shorter than the symbol list.
            if (const auto found = vocab_.find(symbol); found != vocab_.end()) ids.push_back(found->second);
        }
    }
    return ids;
}

std::optional<std::int64_t> NeuTtsBpeTokenizer::specialTokenId(const std::string& text) const {
    if (const auto added = addedTokens_.find(text); added != addedTokens_.end()) return added->second;
    if (const auto found = vocab_.find(text); found != vocab_.end()) return found->second;
    return std::nullopt;
}

} // namespace norvox
