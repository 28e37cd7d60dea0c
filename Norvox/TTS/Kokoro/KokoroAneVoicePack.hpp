#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace norvox {

// One Kokoro voice: 510 style rows of 256 floats, row r serving phoneme strings of r + 1 scalars.
// In a row, values 0 ... 127 are the timbre style (noise and vocoder stages) and 128 ... 255
// the prosody style (duration and prosody stages). Stored raw (130,560 little-endian floats,
// 522,240 bytes, nothing else) and published as JSON (members "1" ... "510", 256 numbers each).
// Every pack in memory is complete. An immutable value, safe to share between threads.
class KokoroAneVoicePack {
public:
    static constexpr std::size_t valueCount = std::size_t{510} * 256;    // rows × values per row
    static constexpr std::size_t byteCount = valueCount * sizeof(float); // the raw form's size

    // The two style inputs of one synthesis, copies of one row.
    struct Style {
        std::vector<float> styleS;      // values 128 ... 255 of the row
        std::vector<float> styleTimbre; // values 0 ... 127 of the row
    };

    // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly 130,560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // Decodes the JSON form; JSON errors pass through, a wrong shape is invalidVoicePack.
    static KokoroAneVoicePack loadFromJSON(std::string_view json);
    // Reads the raw form; a missing file is voicePackMissing, a read error passes through,
    // a size other than 522,240 bytes is invalidVoicePack.
    static KokoroAneVoicePack load(platform::files::FileSystem& files, const std::filesystem::path& path);

    // The raw form of the storage.
    std::vector<std::byte> binaryData() const;
    // The style for a phoneme string of `phonemeCount` scalars: row count - 1, within 0 ... 509.
    Style slice(std::size_t phonemeCount) const;

    std::span<const float> storage() const { return storage_; }

private:
    std::vector<float> storage_;
};

} // namespace norvox
