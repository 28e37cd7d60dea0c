/*
 * Loads a JSON map of token ids to text pieces and turns id sequences back into text. The
 * constructor does the checking and throws before the object exists, so the lookups afterwards
 * only read. It fills the raw map first and derives the id map from it; piece() and both decode()
 * overloads use the id map alone, and decoding passes over unknown ids.
 */
#include "Norvox/Foundation/Tokenizer.hpp"

#include "Norvox/Foundation/WordBoundaryMark.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Unicode.hpp"

#include <charconv>

namespace norvox {
namespace {

// A signed decimal: an optional "+" or "-", then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parseId(std::string_view key) {
    const bool plus = !key.empty() && key.front() == '+';
    if (plus) key.remove_prefix(1);
    // from_chars takes a "-" but no "+", so the plus is cut off by hand, and a second sign after
    // it is turned down here: "+7" is 7, while "+-7" and "++7" are no ids.
    if (key.empty() || key.front() == '+' || (plus && key.front() == '-')) return std::nullopt;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    // Rejects numbers beyond 64 bits and trailing text: "12a" parses as 12 but ends before the
    // "a".
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return id;
}

platform::Json parsedVocabulary(const std::filesystem::path& path, platform::files::FileSystem& files) {
    // Outside the try block, so a read error reaches the caller as it is.
    const auto text = platform::files::readText(files, path);
    try {
        auto json = platform::Json::parse(text);
        // An array passes here and is turned down by the constructor with the other error code; a
        // bare number or string counts as corrupt.
        if (json.is_object() || json.is_array()) return json;
    } catch (const platform::Json::exception&) {
    }
    throw platform::PlatformError::cocoa(platform::CocoaErrorCode::propertyListReadCorrupt,
                                         "The data couldn\u2019t be read because it isn\u2019t in the correct format.",
                                         path.string());
}

bool isTrimmed(char32_t c) { return c == U'\t' || platform::unicode::isSpaceSeparator(c); }

std::string trimmedBlanks(const std::string& text) {
    // The two offsets enclose what is kept: " a b " ends with 1 and 4, which gives "a b". A text
    // of blanks leaves them at its size and 0, which gives the empty string.
    std::size_t start = text.size(), end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto at = offset;
        if (!isTrimmed(platform::unicode::nextCodePoint(text, offset))) {
            start = std::min(start, at);
            end = offset;
        }
    }
    return start < end ? text.substr(start, end - start) : std::string();
}

template <class Id> std::string decodeIds(const Tokenizer::Vocabulary& vocabulary, std::span<const Id> ids) {
    std::string joined;
    for (auto id : ids) {
        if (auto it = vocabulary.find(static_cast<std::int64_t>(id)); it != vocabulary.end()) joined += it->second;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t at = 0; at < joined.size();) {
        if (joined.compare(at, wordBoundaryMark.size(), wordBoundaryMark) == 0) {
            spaced += ' ';
            at += wordBoundaryMark.size();
        } else {
            spaced += joined[at++];
        }
    }
    return trimmedBlanks(spaced);
}

} // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath, platform::files::FileSystem& files) {
    const auto json = parsedVocabulary(vocabPath, files);
    if (!json.is_object()) {
        throw platform::PlatformError::cocoa(platform::CocoaErrorCode::fileReadCorruptFile,
                                             "The vocabulary file is not an object of token ids to pieces.",
                                             vocabPath.string());
    }
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            throw platform::PlatformError::cocoa(platform::CocoaErrorCode::fileReadCorruptFile,
                                                 "The vocabulary entry " + key + " is not a text.", vocabPath.string());
        }
        vocab_[key] = value.get<std::string>();
    }
    // Several keys can name one id. The raw map is sorted by key, so the last one wins whatever
    // the file's order: of "+7", "07" and "7" the piece of "7" stays.
    for (const auto& [key, piece] : vocab_) {
        if (auto id = parseId(key)) idToToken_[*id] = piece;
    }
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    if (auto it = idToToken_.find(id); it != idToToken_.end()) return it->second;
    return std::nullopt;
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeIds(idToToken_, ids); }
std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(idToToken_, ids); }

} // namespace norvox
