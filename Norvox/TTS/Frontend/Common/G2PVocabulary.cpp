/*
 * Parses the vocabulary JSON into lookup tables and special token ids. parse() first checks the
 * shape of both tables, then converts their entries through tokenId and decimalKey, and last
 * overrides the special ids that the file supplies. A wrong structure gives a G2PModelError, while
 * the JSON parser's own errors pass through.
 */
#include "Norvox/TTS/Frontend/Common/G2PVocabulary.hpp"

#include "Norvox/TTS/Frontend/Common/G2PModelError.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace norvox {
namespace {

using platform::Json;

G2PModelError invalidStructure() { return G2PModelError::vocabLoadFailed("invalid JSON structure"); }

// A JSON integer as a token id; throws for one beyond 32 bits.
std::int32_t tokenId(const Json& value) {
    // Unsigned values are checked in their own type, since a huge one read as int64 could wrap to
    // a negative id and pass the range test.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw invalidStructure();
        return static_cast<std::int32_t>(id);
    }
    const auto id = value.get<std::int64_t>();
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        throw invalidStructure();
    }
    return static_cast<std::int32_t>(id);
}

// A key such as "7", "+7" or "-1"; none for "7a", "" or a value beyond 32 bits.
std::optional<std::int32_t> decimalKey(std::string_view key) {
    // from_chars accepts a leading minus but no plus, so the plus is removed here. "+-1" must then
    // be refused, or it would read as -1.
    if (key.starts_with('+')) {
        key.remove_prefix(1);
        if (key.starts_with('-')) return std::nullopt;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // The end test refuses trailing characters: "7a" parses as 7 but stops at the "a".
    if (key.empty() || error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

// An empty object passes, as it has no value of the wrong kind.
bool isObjectOf(const Json& table, bool (Json::*isKind)() const noexcept) {
    if (!table.is_object()) return false;
    for (const auto& [key, value] : table.items()) {
        if (!(value.*isKind)()) return false;
    }
    return true;
}

} // namespace

G2PVocabulary G2PVocabulary::parse(std::string_view json) {
    const auto root = Json::parse(json);
    if (!root.is_object()) throw invalidStructure();
    const auto graphemes = root.find("grapheme_to_id");
    const auto phonemes = root.find("id_to_phoneme");
    // Each test against end() comes before its iterator is dereferenced, so the order matters.
    if (graphemes == root.end() || !isObjectOf(*graphemes, &Json::is_number_integer) || phonemes == root.end() ||
        !isObjectOf(*phonemes, &Json::is_string)) {
        throw invalidStructure();
    }
    G2PVocabulary vocabulary;
    for (const auto& [key, value] : graphemes->items()) {
        // phonemize() looks up one grapheme at a time, so a longer key could never match. Its id
        // is not range-checked either.
        if (platform::unicode::graphemeCount(key) == 1) vocabulary.graphemeToId.emplace(key, tokenId(value));
    }
    for (const auto& [key, value] : phonemes->items()) {
        // Keys that are not decimal are skipped. "7" and "+7" give the same id, and emplace keeps
        // the first one met.
        if (const auto id = decimalKey(key)) vocabulary.idToPhoneme.emplace(*id, value.get<std::string>());
    }
    for (const auto& [name, field] :
         {std::pair{"bos_token_id", &G2PVocabulary::bosTokenId}, std::pair{"eos_token_id", &G2PVocabulary::eosTokenId},
          std::pair{"unk_token_id", &G2PVocabulary::unkTokenId}}) {
        // An absent or non-integer entry leaves the field's default, but an integer beyond 32 bits
        // throws.
        if (const auto found = root.find(name); found != root.end() && found->is_number_integer()) {
            vocabulary.*field = tokenId(*found);
        }
    }
    return vocabulary;
}

} // namespace norvox
