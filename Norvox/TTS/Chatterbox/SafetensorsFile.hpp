#pragma once

#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace norvox {

// One .safetensors file held in memory while its tensors are read: an 8-byte little-endian
// header length, a JSON header naming each tensor's dtype, shape and byte range, then the data.
// Every length, offset and dimension is checked when the file is opened, so the readers below
// never touch a byte outside the data section. Reads "F32", "F16" (widened) and "I32".
// Faults are ChatterboxError::malformedAsset; the file system's and the JSON parser's errors
// pass through. Immutable after construction; safe to read from several threads.
class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;               // as written in the header
        std::vector<std::int64_t> shape; // every dimension >= 0
        std::int64_t begin = 0;          // byte range [begin, end) within the data section
        std::int64_t end = 0;
    };

    SafetensorsFile(platform::files::FileSystem& files, const std::filesystem::path& url);
    // The bytes of a file; `fileName` prefixes the header faults.
    SafetensorsFile(std::vector<std::uint8_t> bytes, const std::string& fileName);

    const Entry& entry(const std::string& name) const;
    const std::map<std::string, Entry>& entries() const { return entries_; }
    // "F32" or "F16" values as floats; the byte length, not the shape, sets the count.
    std::vector<float> floatValues(const std::string& name) const;
    // "I32" values; the shape is not consulted.
    std::vector<std::int32_t> int32Values(const std::string& name) const;
    // The tensor as rows x cols: cols is the last dimension (1 without any), rows the product
    // of the others; the value count must match.
    ChatterboxTables::Table table(const std::string& name) const;

private:
    const std::uint8_t* bytesOf(const Entry& entry) const { return data_.data() + dataStart_ + entry.begin; }

    std::vector<std::uint8_t> data_;
    std::map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 0;
};

} // namespace norvox
