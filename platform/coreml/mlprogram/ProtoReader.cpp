/*
 * Decodes protobuf wire format one field at a time. A caller repeats next(), which reads a tag and
 * its payload and moves the cursor past both; the typed accessors then check the wire type of the
 * returned field and convert its value without touching the cursor. Sub-messages are read by a
 * further reader over the payload, which carries its file offset along so that errors still point
 * into the whole file. Payloads are views of the caller's bytes and the source name is held by
 * reference, so both must outlive the reader and those nested from it.
 */
#include "platform/coreml/mlprogram/ProtoReader.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <limits>

namespace platform::coreml::mlprogram {
namespace {

// Each byte carries 7 bits, so nine bytes hold 63 and a 64-bit value may need a tenth.
constexpr std::size_t longestVarint = 10;
// Protobuf's highest field number; staying within it also lets the number fit 32 bits.
constexpr std::uint64_t largestFieldNumber = (1u << 29) - 1;

// Reads one varint at `position` of `bytes`; none when it runs past the end or past ten bytes
// (the tenth byte may carry only the 64th bit).
std::optional<std::uint64_t> readVarint(std::span<const std::uint8_t> bytes, std::size_t& position) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < longestVarint; ++i) {
        if (position >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = bytes[position++];
        // The tenth byte is shifted by 63, so anything above 1 would lose bits or ask for an
        // eleventh byte.
        if (i == longestVarint - 1 && byte > 1) return std::nullopt;
        // The lowest 7 bits come first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

// Does no bounds check: the caller must have made sure that `width` bytes, at most 8, remain at
// `position`. Bytes 0x01 0x02 give 0x0201.
std::uint64_t littleEndianAt(std::span<const std::uint8_t> bytes, std::size_t position, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(bytes[position + i]) << (8 * i);
    return value;
}

} // namespace

ProtoReader::ProtoReader(std::span<const std::uint8_t> message, std::size_t offset, const std::string& source)
    : bytes_(message), offset_(offset), source_(source) {}

void ProtoReader::fail(std::size_t offset, const std::string& what) const {
    throw makeMLModelError(MLModelErrorCode::io, source_ + ", byte " + std::to_string(offset) + ": " + what);
}

const char* ProtoReader::describe(WireType type) {
    switch (type) {
    case WireType::varint: return "a varint";
    case WireType::fixed64: return "a 64-bit value";
    case WireType::length: return "a length-delimited value";
    case WireType::fixed32: return "a 32-bit value";
    }
    return "an unknown wire type";
}

std::uint64_t ProtoReader::varint() {
    // Kept because readVarint advances the position even when it fails, and the error should name
    // the first byte of the varint.
    const auto start = position_;
    const auto value = readVarint(bytes_, position_);
    if (!value) fail(offset_ + start, "a varint is cut off or longer than ten bytes");
    return *value;
}

std::optional<ProtoReader::Field> ProtoReader::next() {
    if (position_ >= bytes_.size()) return std::nullopt;
    Field field;
    field.offset = offset_ + position_;
    const auto tag = varint();
    // The low three bits of a tag are the wire type and the rest is the number: tag 0x12 is field
    // 2, length-delimited.
    const auto number = tag >> 3;
    const auto wire = static_cast<unsigned>(tag & 7);
    if (number == 0 || number > largestFieldNumber)
        fail(field.offset, "the field number " + std::to_string(number) + " is out of range");
    field.number = static_cast<std::uint32_t>(number);
    switch (wire) {
    case 0:
        field.type = WireType::varint;
        field.value = varint();
        break;
    case 1:
        field.type = WireType::fixed64;
        field.value = fixed(field, 8);
        break;
    case 2: {
        field.type = WireType::length;
        const auto length = varint();
        // Must come before subspan, which does not check its range, and before the casts, which
        // are lossless once the length is known to fit the message.
        requireRemaining(field, length);
        field.payloadOffset = offset_ + position_;
        field.bytes = bytes_.subspan(position_, static_cast<std::size_t>(length));
        position_ += static_cast<std::size_t>(length);
        break;
    }
    case 5:
        field.type = WireType::fixed32;
        field.value = fixed(field, 4);
        break;
    case 3:
    case 4: fail(field.offset, "field " + std::to_string(number) + " is a group, which these files never hold");
    default:
        fail(field.offset, "field " + std::to_string(number) + " has the unknown wire type " + std::to_string(wire));
    }
    return field;
}

void ProtoReader::requireRemaining(const Field& field, std::uint64_t count) const {
    // Compares with what is left instead of adding to the position, as a length near 2^64 would
    // wrap the sum and pass.
    if (count > bytes_.size() - position_)
        fail(field.offset, "field " + std::to_string(field.number) + " runs past the end of its message");
}

std::uint64_t ProtoReader::fixed(const Field& field, std::size_t width) {
    requireRemaining(field, width);
    const auto value = littleEndianAt(bytes_, position_, width);
    position_ += width;
    return value;
}

void ProtoReader::require(const Field& field, WireType type) const {
    if (field.type != type) {
        fail(field, "field " + std::to_string(field.number) + " is " + describe(field.type) + " where " +
                        describe(type) + " belongs");
    }
}

ProtoReader ProtoReader::nested(const Field& field) const {
    require(field, WireType::length);
    // Passing the payload's own file offset keeps positions in nested errors absolute at any
    // depth.
    return ProtoReader(field.bytes, field.payloadOffset, source_);
}

std::int32_t ProtoReader::int32(const Field& field) const {
    // Narrowed from 64 bits because a negative int32 is written sign-extended: -1 arrives as ten
    // bytes and passes, while 4294967295 is refused rather than turned into -1.
    const auto value = int64(field);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        fail(field, "field " + std::to_string(field.number) + " holds " + std::to_string(value) + ", beyond 32 bits");
    return static_cast<std::int32_t>(value);
}

std::int64_t ProtoReader::int64(const Field& field) const {
    require(field, WireType::varint);
    return static_cast<std::int64_t>(field.value); // negative numbers are sign-extended to 64 bits
}

std::uint64_t ProtoReader::uint64(const Field& field) const {
    require(field, WireType::varint);
    return field.value;
}

bool ProtoReader::boolean(const Field& field) const {
    require(field, WireType::varint);
    if (field.value > 1) fail(field, "field " + std::to_string(field.number) + " is not a bool");
    return field.value == 1;
}

std::string ProtoReader::text(const Field& field) const {
    require(field, WireType::length);
    // Copies by length, so zero bytes inside the text are kept; the encoding is not checked.
    return {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()};
}

std::span<const std::uint8_t> ProtoReader::bytes(const Field& field) const {
    require(field, WireType::length);
    return field.bytes;
}

// Accepts both forms of a repeated scalar, since the wire type tells them apart: the element's own
// type means one value, a length-delimited field means a packed run. An empty run appends nothing.
// `limit` counts what `into` already holds, so it spans repeated calls with the same vector.
template <class Value>
void ProtoReader::appendPacked(const Field& field, WireType element, std::vector<Value>& into,
                               std::size_t limit) const {
    const auto tooMany = [&] {
        fail(field, "field " + std::to_string(field.number) + " holds more than " + std::to_string(limit) + " values");
    };
    if (field.type == element) {
        if (into.size() >= limit) tooMany();
        into.push_back(static_cast<Value>(field.value));
        return;
    }
    require(field, WireType::length);
    if (element == WireType::varint) {
        // readVarint moves the position, so the loop has no step of its own.
        for (std::size_t position = 0; position < field.bytes.size();) {
            const auto value = readVarint(field.bytes, position);
            if (!value) fail(field.payloadOffset + position, "a packed varint is cut off");
            // The number of varints is unknown until they are decoded, so the limit is tested
            // before each append.
            if (into.size() >= limit) tooMany();
            into.push_back(static_cast<Value>(*value));
        }
        return;
    }
    const std::size_t width = element == WireType::fixed32 ? 4 : 8;
    if (field.bytes.size() % width != 0)
        fail(field, "field " + std::to_string(field.number) + " is not a whole number of " + std::to_string(width) +
                        "-byte values");
    // Here the byte length gives the count, so an oversized run is refused before anything is
    // appended. With a limit of 10 and 8 values held, 12 bytes of 4-byte values make 3 > 2 and
    // fail. The min keeps the subtraction from wrapping when `into` is already beyond the limit.
    if (field.bytes.size() / width > limit - std::min(limit, into.size())) tooMany();
    for (std::size_t position = 0; position < field.bytes.size(); position += width)
        into.push_back(static_cast<Value>(littleEndianAt(field.bytes, position, width)));
}

void ProtoReader::appendVarints(const Field& field, std::vector<std::uint64_t>& into, std::size_t limit) const {
    appendPacked(field, WireType::varint, into, limit);
}

void ProtoReader::appendFixed32(const Field& field, std::vector<std::uint32_t>& into, std::size_t limit) const {
    appendPacked(field, WireType::fixed32, into, limit);
}

void ProtoReader::appendFixed64(const Field& field, std::vector<std::uint64_t>& into, std::size_t limit) const {
    appendPacked(field, WireType::fixed64, into, limit);
}

} // namespace platform::coreml::mlprogram
