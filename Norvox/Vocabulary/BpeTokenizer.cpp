/*
 * Loads a BPE tokenizer from tokenizer.json and turns text into ids. Parsing fills the vocabulary,
 * the ranked merge rules and the added tokens; encoding normalises the text, splits it into
 * grapheme clusters, joins neighbours by rule and looks up each symbol that remains. Keys are
 * stored in NFC and the text is brought to NFKC, which is also NFC, so the two can be compared as
 * exact strings.
 */
#include "Norvox/Vocabulary/BpeTokenizer.hpp"

#include "Norvox/Foundation/RankedPairMerge.hpp"
#include "Norvox/Vocabulary/JsonDocument.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <optional>

namespace norvox {
namespace {

using platform::Json;

constexpr std::string_view wordBoundary = "\xE2\x96\x81"; // U+2581

// Splits a merge rule at its first space after any leading spaces: the left part is the first
// run before a space, the right part everything after that space. None without a right part.
std::optional<std::pair<std::string, std::string>> splitMerge(const std::string& rule) {
    // The rule " a b c" gives "a" and "b c"; "a" alone, or followed only by spaces, gives none.
    const auto start = rule.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    const auto space = rule.find(' ', start);
    if (space == std::string::npos) return std::nullopt;
    auto right = rule.substr(space + 1);
    if (right.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    return std::pair{platform::unicode::nfc(rule.substr(start, space - start)), platform::unicode::nfc(right)};
}

// The key is what is looked up, while field is the full path named in the error, such as
// model.vocab. A value of another type is reported like an absent one.
const Json& requiredObject(const Json& parent, const char* key, const char* field) {
    const auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) throw BpeTokenizerError::missingField(field);
    return *it;
}

} // namespace

std::size_t BpeTokenizer::PairHash::operator()(const std::pair<std::string, std::string>& pair) const {
    const auto first = std::hash<std::string>()(pair.first);
    // The constant and the shifts make the order count: a plain XOR would give (a, b) and (b, a)
    // the same hash, and 0 to every pair of equal halves.
    return first ^ (std::hash<std::string>()(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

BpeTokenizer BpeTokenizer::load(const std::filesystem::path& folder, platform::files::FileSystem& files) {
    const auto file = folder / "tokenizer.json";
    if (!platform::files::exists(files, file)) throw Error::fileNotFound(file);
    return parse(platform::files::readText(files, file), file);
}

BpeTokenizer BpeTokenizer::parse(std::string_view bytes, const std::filesystem::path& path) {
    const auto root = jsondocument::parse(bytes, path);
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    // This reference, and the iterators taken from it, point into root, which therefore has to
    // live until parsing ends.
    const auto& model = requiredObject(root, "model", "model");
    const auto type = model.find("type");
    if (type == model.end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    BpeTokenizer tokenizer;
    for (const auto& [text, id] : requiredObject(model, "vocab", "model.vocab").items()) {
        int value = 0;
        // One id that integralInt refuses fails the whole load, unlike a bad added token below,
        // which is skipped.
        if (!jsondocument::integralInt(id, value)) throw Error::missingField("model.vocab");
        tokenizer.vocab_[platform::unicode::nfc(text)] = value;
    }
    const auto merges = model.find("merges");
    if (merges == model.end() || !merges->is_array()) throw Error::missingField("model.merges");
    for (const auto& rule : *merges) {
        if (!rule.is_string()) throw Error::missingField("model.merges");
    }
    for (const auto& rule : *merges) {
        auto pair = splitMerge(rule.get<std::string>());
        if (!pair) continue;
        // A repeated rule keeps its first rank, while merges_ still grows, so a rank stays an
        // index into merges_: rules A, B, A, C give A 0, B 1 and C 3. The pair is copied here
        // because the next line moves it away.
        tokenizer.ranks_.try_emplace(*pair, tokenizer.merges_.size());
        tokenizer.merges_.push_back(std::move(*pair));
    }
    const auto added = root.find("added_tokens");
    // A single entry that is not an object makes the whole list be ignored, whereas an object
    // without a usable content or id drops only itself.
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const Json& entry) { return entry.is_object(); })) {
        for (const auto& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            int value = 0;
            if (content == entry.end() || !content->is_string() || id == entry.end() ||
                !jsondocument::integralInt(*id, value))
                continue;
            tokenizer.addedTokens_[platform::unicode::nfc(content->get<std::string>())] = value;
        }
    }
    return tokenizer;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    const auto normalized = platform::unicode::nfkc(platform::unicode::lowercased(text));
    std::string marked = prependWordBoundary ? std::string(wordBoundary) : std::string();
    // Going byte by byte works because in UTF-8 the space byte never occurs inside a longer
    // sequence. With the boundary prepended, "Hi you" becomes U+2581, hi, U+2581, you.
    for (char c : normalized) {
        if (c == ' ') {
            marked += wordBoundary;
        } else {
            marked += c;
        }
    }
    auto symbols = platform::unicode::graphemeClusters(marked);
    merge(symbols);
    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols)
        ids.push_back(idOf(symbol));
    return ids;
}

void BpeTokenizer::merge(std::vector<std::string>& symbols) const {
    symbols = RankedPairMerge::merge(
        std::move(symbols),
        [this](const std::string& left, const std::string& right) -> std::optional<std::int64_t> {
            // The rank is the rule's index in merges_; a pair without a rule gets none.
            const auto it = ranks_.find({left, right});
            if (it == ranks_.end()) return std::nullopt;
            return static_cast<std::int64_t>(it->second);
        },
        RankedPairMerge::Order::everyPlace);
}

int BpeTokenizer::idOf(const std::string& symbol) const {
    // The symbol is tried first and the unknown token second, each among the added tokens before
    // the vocabulary. The final 0 is reached only when neither map holds the unknown token.
    for (const auto& key : {symbol, std::string("<unk>")}) {
        if (auto it = addedTokens_.find(key); it != addedTokens_.end()) return it->second;
        if (auto it = vocab_.find(key); it != vocab_.end()) return it->second;
    }
    return 0;
}

} // namespace norvox
