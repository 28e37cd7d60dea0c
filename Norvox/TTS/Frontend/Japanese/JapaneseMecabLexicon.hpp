#pragma once

#include "platform/core/Files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// One lexicon of the compiled morphological dictionary ("sys.dic" or "unk.dic", format 102): a
// header, a double array over the UTF-8 bytes of the surfaces, 16-byte token records and a
// feature area of NUL-terminated texts. The file is memory-mapped and read in place; every read
// stays inside its own section, so a file whose offsets point elsewhere yields fewer entries or
// empty features, never a read outside the mapping. Immutable; any thread may read it.
class JapaneseMecabLexicon {
public:
    // One dictionary word found at a position.
    struct Entry {
        std::size_t byteLength = 0;      // length of the matched surface in UTF-8 bytes
        std::uint16_t leftID = 0;        // left-context id
        std::uint16_t rightID = 0;       // right-context id
        std::int32_t cost = 0;           // word cost, sign kept
        std::uint32_t featureOffset = 0; // offset of the feature text in the feature area
        bool operator==(const Entry&) const = default;
    };

    // The first three fields of a feature text; "*" and missing fields are empty.
    struct Feature {
        std::string first, second, third;
        bool operator==(const Feature&) const = default;
    };

    // A stored key that is a prefix of the searched bytes: its double-array value and length.
    struct PrefixMatch {
        std::int32_t value = 0; // first token index << 8 | token count
        std::size_t length = 0; // key length in bytes
        bool operator==(const PrefixMatch&) const = default;
    };

    // Maps and checks the file (the validator's texts name it by its last path component). A
    // missing or unreadable file throws the file layer's error; a malformed one
    // KokoroAneError::modelNotLoaded.
    explicit JapaneseMecabLexicon(const std::filesystem::path& path);
    // Checks and reads `bytes` in place; the caller keeps them alive as long as the lexicon.
    JapaneseMecabLexicon(std::span<const std::uint8_t> bytes, std::string_view name);

    // Every stored key that is a prefix of bytes[from...], shortest first.
    std::vector<PrefixMatch> commonPrefixSearch(std::span<const std::uint8_t> bytes, std::size_t from) const;
    // The same search expanded into the tokens each key names; token indices past the table are skipped.
    std::vector<Entry> entries(std::span<const std::uint8_t> bytes, std::size_t from) const;
    // The entries whose surface is the whole key.
    std::vector<Entry> entries(std::string_view exactKey) const;
    // The feature text at `offset` of the feature area; all empty when the offset is outside it.
    Feature feature(std::int64_t offset) const;

    std::uint32_t leftSize() const { return leftSize_; }   // the header's left-context count
    std::uint32_t rightSize() const { return rightSize_; } // the header's right-context count

private:
    struct Unit {
        std::int32_t base;
        std::uint32_t check;
    };
    void read(std::span<const std::uint8_t> bytes, std::string_view name);
    Unit unit(std::size_t index) const;
    bool isTerminal(std::int64_t node) const;

    std::optional<platform::files::MappedFile> mapping_;
    std::span<const std::uint8_t> data_;
    std::size_t dartsUnits_ = 0;
    std::size_t tokensOffset_ = 0;
    std::size_t tokenCount_ = 0;
    std::size_t featuresOffset_ = 0;
    std::size_t featuresLength_ = 0;
    std::uint32_t leftSize_ = 0;
    std::uint32_t rightSize_ = 0;
};

} // namespace norvox
