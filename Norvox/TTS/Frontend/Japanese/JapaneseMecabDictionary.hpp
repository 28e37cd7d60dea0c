#pragma once

#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabLexicon.hpp"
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

// The compiled morphological dictionary (format 102) the Japanese tokenizer searches: the system
// lexicon "sys.dic", the unknown-word templates "unk.dic" keyed by category name, the character
// categories "char.bin" and the connection costs "matrix.bin". The files are mapped and read in
// place, never parsed into tables (only the category names are copied). Immutable after
// construction; any thread may read it.
class JapaneseMecabDictionary {
public:
    using Lexicon = JapaneseMecabLexicon;
    using Entry = JapaneseMecabLexicon::Entry;
    using Feature = JapaneseMecabLexicon::Feature;

    // The categories of one code point, unpacked from its u32 in "char.bin".
    struct CharInfo {
        std::uint32_t categorySet = 0;     // bits 0-17: the categories the code point belongs to
        std::uint32_t defaultCategory = 0; // bits 18-25: index of its own category
        std::uint32_t unknownLength = 0;   // bits 26-29: unknown-word lengths 1, 2, ... to propose
        bool group = false;                // bit 30: propose the whole same-category run
        bool invoke = false;               // bit 31: propose unknown words beside dictionary words
        bool operator==(const CharInfo&) const = default;
    };

    // The four files as bytes the caller keeps alive as long as the dictionary.
    struct Views {
        std::span<const std::uint8_t> system, unknown, characters, matrix;
    };

    // Maps and checks the four files of `directory`. A missing or unreadable file throws the
    // file layer's error; a malformed one KokoroAneError::modelNotLoaded.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);
    // The same checks over bytes already in memory.
    explicit JapaneseMecabDictionary(const Views& views);

    const Lexicon& systemLexicon() const { return system_; }
    const Lexicon& unknownLexicon() const { return unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    std::uint32_t leftSize() const { return leftSize_; }
    std::uint32_t rightSize() const { return rightSize_; }

    // The categories of `scalar`; code points U+FFFF and above take those of U+0000.
    CharInfo charInfo(char32_t scalar) const;
    // The cost of a word with left-context id `left` after one with right-context id `right`;
    // 0 when either id lies outside the matrix.
    std::int32_t connectionCost(std::uint32_t right, std::uint32_t left) const;

    // Structural checks of one file's bytes; each throws KokoroAneError::modelNotLoaded.
    static void validateLexicon(std::span<const std::uint8_t> bytes, std::string_view name);
    static void validateCharCategories(std::span<const std::uint8_t> bytes);
    static void validateConnectionMatrix(std::span<const std::uint8_t> bytes);
    // Reads the file and runs the check its name selects; any other name only has to be non-empty.
    static void validateAsset(std::string_view name, const std::filesystem::path& path);

private:
    void readTables();

    Lexicon system_;
    Lexicon unknown_;
    std::optional<platform::files::MappedFile> characterFile_, matrixFile_; // when read from a folder
    std::span<const std::uint8_t> charData_;
    std::vector<std::string> categoryNames_;
    std::size_t charMapOffset_ = 0;
    std::span<const std::uint8_t> matrix_;
    std::uint32_t leftSize_ = 0;
    std::uint32_t rightSize_ = 0;
};

} // namespace norvox
