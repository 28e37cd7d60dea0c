#pragma once

#include "platform/core/Json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The header of a .safetensors file: an 8-byte little-endian length, that many bytes of JSON
// whose members (all but "__metadata__") each give a tensor's "dtype", "shape" and
// "data_offsets" [begin, end) within the data section that follows. It reads the framing and
// finds each entry's fields; the formats built on it keep their own number rules and error
// texts, so faults come back as values (Fault, SpanFault) for them to word.
// Immutable after construction; safe to read from several threads.
class SafetensorsHeader {
public:
    // An integer wide enough that a header length plus any offset clamped to 2^100 cannot overflow.
    __extension__ typedef __int128 Wide;

    // Why the framing cannot be read.
    enum class Fault {
        tooSmall,        // fewer than the 8 length bytes
        lengthPastInt64, // a header length above 2^63 - 1
        lengthPastFile,  // a header longer than the bytes after the length
        notAnObject,     // a header that parses to something other than a JSON object
    };

    class Error : public std::runtime_error {
    public:
        Error(Fault fault, std::uint64_t headerLength)
            : std::runtime_error("safetensors header fault"), fault_(fault), headerLength_(headerLength) {}
        Fault fault() const { return fault_; }
        // The length the file declares (0 for tooSmall).
        std::uint64_t headerLength() const { return headerLength_; }

    private:
        Fault fault_;
        std::uint64_t headerLength_;
    };

    // The fields of one entry as written; the numbers stay JSON values for the caller's rules.
    struct Fields {
        std::string dtype;
        const Json* shape = nullptr; // an array
        const Json* begin = nullptr; // the two members of "data_offsets"
        const Json* end = nullptr;
    };

    // Why a byte range [begin, end) cannot be a tensor's, in the order they are checked.
    enum class SpanFault {
        reversed,      // end before begin
        negativeBegin, // a begin before the data section
        pastData,      // an end past the file
    };

    // Throws Error; a header that is not JSON throws the JSON parser's exception. Keeps no
    // reference to `file`.
    explicit SafetensorsHeader(std::span<const std::uint8_t> file);

    // Every member but "__metadata__", by name.
    const std::vector<std::pair<std::string, Json>>& members() const { return members_; }
    // The offset of the data section in the file (8 + the header length) and its size.
    std::int64_t dataStart() const { return dataStart_; }
    std::int64_t dataSize() const { return dataSize_; }

    // The fields of an entry; none unless it is an object with a string "dtype", an array
    // "shape" and a "data_offsets" array of two.
    static std::optional<Fields> fields(const Json& entry);
    // What is wrong with [begin, end) as a range of the data section, if anything.
    std::optional<SpanFault> spanFault(Wide begin, Wide end) const;

private:
    std::vector<std::pair<std::string, Json>> members_;
    std::int64_t dataStart_ = 0;
    std::int64_t dataSize_ = 0;
};

} // namespace platform
