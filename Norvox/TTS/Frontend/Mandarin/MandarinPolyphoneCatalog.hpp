#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalogLoadError.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The polyphonic characters and their candidate readings that the polyphone model chooses
// between, read from "POLYPHONIC_CHARS.txt" (one character, a space or tab, a bopomofo reading
// per line). The sorted distinct readings are the labels, the model's output classes. An
// immutable value; share it freely.
class MandarinPolyphoneCatalog {
public:
    using LoadError = MandarinPolyphoneCatalogLoadError;

    // Parses the file's text; throws LoadError at the first malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8 (read and decoding failures pass through) and parses it.
    static MandarinPolyphoneCatalog load(platform::files::FileSystem& files, const std::filesystem::path& path);

    // The label indices of a character's readings, in file order; null when it is not listed.
    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;
    // The tone mark ˊ ˇ ˋ ˙ at the end as 2 3 4 5, else "1" appended; empty text unchanged.
    static std::string toneDigitForm(std::string_view reading);

    const std::vector<std::string>& chars() const { return chars_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::unordered_map<std::string, std::vector<std::int64_t>>& candidatesByChar() const {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, std::int64_t>& charIndex() const { return charIndex_; }

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::int64_t>> candidatesByChar_;
    std::unordered_map<std::string, std::int64_t> charIndex_;
};

} // namespace norvox
