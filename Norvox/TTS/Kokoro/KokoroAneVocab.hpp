#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The Kokoro phoneme vocabulary: one phoneme symbol (a one-character string) to the token id
// the first model stage takes. Read from the repository's "vocab.json", a JSON object whose
// one-character keys map to integer ids; other members are skipped. An immutable value, safe to
// share between threads once built.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, std::int32_t>; // UTF-8 symbol -> id

    KokoroAneVocab() = default;
    explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}

    // Reads a vocabulary file. A missing file is KokoroAneError::vocabMissing; read and JSON
    // errors pass through; a top level other than an object is vocabParseFailed.
    static KokoroAneVocab load(platform::files::FileSystem& files, const std::filesystem::path& path);
    // Decodes the file's text; `path` only names the file in errors.
    static KokoroAneVocab parse(std::string_view json, const std::filesystem::path& path);

    // The Unicode scalars of a text: the measure of every Kokoro length limit.
    static std::size_t phonemeLength(std::string_view phonemes);

    // Start id, the id of every scalar the map holds (others skipped), end id. More than 510
    // scalars is KokoroAneError::phonemeSequenceTooLong, whatever the map holds.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    const Map& map() const { return map_; }

private:
    Map map_;
};

} // namespace norvox
