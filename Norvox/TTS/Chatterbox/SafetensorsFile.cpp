/*
 * Turns the bytes of a safetensors file into typed vectors and tables. The constructor parses the
 * header once and fills entries_ and dataStart_, which bytesOf later combines with data_ to find a
 * tensor. Each reader looks its entry up by name, compares the byte length with the element size
 * and copies the bytes out, so results do not point into the file. The table reader builds on the
 * float reader and adds the shape rules.
 */
#include "Norvox/TTS/Chatterbox/SafetensorsFile.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/core/SafetensorsHeader.hpp"

#include <bit>
#include <cstring>
#include <optional>

namespace norvox {
namespace {

static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as they are stored");

using platform::Json;
using platform::SafetensorsHeader;

// The entry a header member describes, or none when any of its rules fails: every number an
// integer of the JSON text, no dimension negative.
std::optional<SafetensorsFile::Entry> parseEntry(const Json& value, const SafetensorsHeader& header) {
    const auto fields = SafetensorsHeader::fields(value);
    if (!fields) return std::nullopt;
    SafetensorsFile::Entry entry;
    entry.dtype = fields->dtype;
    for (const auto& dimension : *fields->shape) {
        const auto size = platform::jsonInteger(dimension);
        if (!size || *size < 0) return std::nullopt;
        entry.shape.push_back(*size);
    }
    const auto begin = platform::jsonInteger(*fields->begin);
    const auto end = platform::jsonInteger(*fields->end);
    // A span the header faults drops the entry here, because the readers subtract and add these
    // offsets without testing them again.
    if (!begin || !end || header.spanFault(*begin, *end)) return std::nullopt;
    entry.begin = *begin;
    entry.end = *end;
    return entry;
}

// The header of the file, its faults worded as the reader's; a header that is not JSON throws
// the JSON parser's exception.
SafetensorsHeader readHeader(std::span<const std::uint8_t> bytes, const std::string& fileName) {
    try {
        return SafetensorsHeader(bytes);
    } catch (const SafetensorsHeader::Error& error) {
        // Only a file that is too small counts as truncated; the header's other faults share the
        // second wording.
        const bool truncated = error.fault() == SafetensorsHeader::Fault::tooSmall;
        throw ChatterboxError::malformedAsset(fileName + (truncated ? ": truncated header" : ": bad JSON header"));
    }
}

ChatterboxError tensorFault(const std::string& name, const std::string& problem) {
    return ChatterboxError::malformedAsset("tensor '" + name + "': " + problem);
}

// The readers divide the byte count to size a vector, then copy the full byte count into it. Ten
// bytes of F32 would make two floats, 8 bytes, and the copy would run 2 bytes past them.
void requireAligned(const std::string& name, std::int64_t byteCount, std::int64_t elementSize) {
    if (byteCount % elementSize != 0) {
        throw tensorFault(name, std::to_string(byteCount) + " bytes not " + std::to_string(elementSize) + "-aligned");
    }
}

} // namespace

SafetensorsFile::SafetensorsFile(platform::files::FileSystem& files, const std::filesystem::path& url)
    : SafetensorsFile(platform::files::readAll(files, url), url.filename().string()) {}

SafetensorsFile::SafetensorsFile(std::vector<std::uint8_t> bytes, const std::string& fileName)
    : data_(std::move(bytes)) {
    // The header is read from data_, since `bytes` has already been moved from.
    const auto header = readHeader(data_, fileName);
    for (const auto& [key, value] : header.members()) {
        auto entry = parseEntry(value, header);
        // One bad entry refuses the whole file, even if that tensor would not be read.
        if (!entry) throw ChatterboxError::malformedAsset(std::string(fileName).append(": entry ").append(key));
        entries_.emplace(key, std::move(*entry));
    }
    dataStart_ = header.dataStart();
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return found->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const auto& tensor = entry(name);
    const auto byteCount = tensor.end - tensor.begin;
    // Two bytes is provisional for any dtype but F32; the last branch below refuses those that are
    // not F16. An odd-length tensor of another dtype therefore reports its alignment first.
    const std::int64_t elementSize = tensor.dtype == "F32" ? 4 : 2;
    requireAligned(name, byteCount, elementSize);
    const auto count = static_cast<std::size_t>(byteCount / elementSize);
    std::vector<float> values(count);
    if (tensor.dtype == "F32") {
        std::memcpy(values.data(), bytesOf(tensor), static_cast<std::size_t>(byteCount));
    } else if (tensor.dtype == "F16") {
        // Copied first: the tensor's bytes need not be 2-byte aligned in memory.
        std::vector<std::uint16_t> halves(count);
        std::memcpy(halves.data(), bytesOf(tensor), static_cast<std::size_t>(byteCount));
        platform::accelerate::convertHalfToFloat(halves, values);
    } else {
        throw tensorFault(name, "unsupported dtype " + tensor.dtype);
    }
    return values;
}

std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const auto& tensor = entry(name);
    if (tensor.dtype != "I32") throw tensorFault(name, "expected I32, got " + tensor.dtype);
    const auto byteCount = tensor.end - tensor.begin;
    requireAligned(name, byteCount, 4);
    std::vector<std::int32_t> values(static_cast<std::size_t>(byteCount / 4));
    std::memcpy(values.data(), bytesOf(tensor), static_cast<std::size_t>(byteCount));
    return values;
}

// A shape of {2, 3, 4} gives 6 rows of 4 columns, {5} gives 1 row of 5, and an empty shape gives 1
// x 1.
ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const auto& shape = entry(name).shape;
    const std::int64_t cols = shape.empty() ? 1 : shape.back();
    std::int64_t rows = 1;
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) {
        // The builtin returns true when the product does not fit 64 bits, so a wrapped row count
        // is not used.
        if (__builtin_mul_overflow(rows, shape[d], &rows)) throw tensorFault(name, "shape overflow");
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(rows, cols, &total)) throw tensorFault(name, "shape overflow");
    auto values = floatValues(name);
    // The value count comes from the byte range and the total from the shape; requiring both to
    // agree keeps row lookups within the values.
    if (static_cast<std::int64_t>(values.size()) != total) {
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    }
    return {.rows = rows, .cols = cols, .values = std::move(values)};
}

} // namespace norvox
