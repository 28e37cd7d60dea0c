#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// Reads the fields of one protobuf message from its wire-format bytes, one at a time, checking
// every tag, varint, length and fixed-size value against the bytes that are there. Groups (wire
// types 3 and 4) and unknown wire types are refused. Errors are PlatformError (MLModelErrorDomain,
// io) "<source>, byte <offset>: <what>", the offset counted from the start of the whole file.
// A plain cursor over bytes it does not own; one thread at a time.
class ProtoReader {
public:
    enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length = 2, fixed32 = 5 };

    struct Field {
        std::uint32_t number = 0;
        WireType type = WireType::varint;
        std::uint64_t value = 0;             // varint, fixed64 and fixed32 fields
        std::span<const std::uint8_t> bytes; // length-delimited fields
        std::size_t offset = 0;              // of the field's tag in the file
        std::size_t payloadOffset = 0;       // of `bytes` in the file
    };

    // `message` starts at byte `offset` of the file `source` names.
    ProtoReader(std::span<const std::uint8_t> message, std::size_t offset, const std::string& source);

    // The next field, or none at the end of the message.
    std::optional<Field> next();
    // Where the message starts in the file.
    std::size_t offset() const { return offset_; }

    [[noreturn]] void fail(std::size_t offset, const std::string& what) const;
    [[noreturn]] void fail(const Field& field, const std::string& what) const { fail(field.offset, what); }

    // A reader of a length-delimited field's bytes (a sub-message or packed values).
    ProtoReader nested(const Field& field) const;
    // The field as a varint of the given kind; a wrong wire type or a value out of range fails.
    std::int32_t int32(const Field& field) const;
    std::int64_t int64(const Field& field) const;
    std::uint64_t uint64(const Field& field) const;
    bool boolean(const Field& field) const;
    std::string text(const Field& field) const;
    std::span<const std::uint8_t> bytes(const Field& field) const;
    // Repeated scalars, packed (one length-delimited field) or not (one field per value): the
    // values are appended. `limit` bounds how many may be appended in all.
    void appendVarints(const Field& field, std::vector<std::uint64_t>& into, std::size_t limit) const;
    void appendFixed32(const Field& field, std::vector<std::uint32_t>& into, std::size_t limit) const;
    void appendFixed64(const Field& field, std::vector<std::uint64_t>& into, std::size_t limit) const;

    // The name of a wire type, for error texts.
    static const char* describe(WireType type);

private:
    std::uint64_t varint();
    // A little-endian value of `width` bytes of the field being read.
    std::uint64_t fixed(const Field& field, std::size_t width);
    void requireRemaining(const Field& field, std::uint64_t count) const;
    void require(const Field& field, WireType type) const;
    template <class Value>
    void appendPacked(const Field& field, WireType element, std::vector<Value>& into, std::size_t limit) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::size_t offset_ = 0;
    const std::string& source_;
};

} // namespace platform::coreml::mlprogram
