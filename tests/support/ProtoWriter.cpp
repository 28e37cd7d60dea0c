/*
 * Encodes protobuf fields by appending them to one string. Each field method writes a tag and then
 * its payload; nested messages and packed lists go through bytes(), which puts their size in
 * front. The methods return the writer itself so that calls can be chained.
 */
#include "tests/support/ProtoWriter.hpp"

namespace testsupport {
namespace {

// Shifting the value instead of copying its memory gives the same bytes on any host: 0x01020304 in
// 4 bytes becomes 04 03 02 01.
template <class Number> std::string littleEndian(Number value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
    return out;
}

} // namespace

// Seven bits to a byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// AC 02. The do loop makes zero one byte, 00, rather than none.
std::string ProtoWriter::encodeVarint(std::uint64_t value) {
    std::string out;
    do {
        auto byte = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
    return out;
}

// Field 2 with wire type 2 gives 2 * 8 + 2 = 18, the byte 12 in hex. Widening the field first
// keeps its high bits in the shift.
std::string ProtoWriter::tag(std::uint32_t field, unsigned wireType) {
    return encodeVarint((static_cast<std::uint64_t>(field) << 3) | wireType);
}

ProtoWriter& ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
    data_ += tag(field, 0) + encodeVarint(value);
    return *this;
}

// The cast keeps the two's complement bits, so -1 is written as 2^64 - 1. This is not the zigzag
// form of sint32 and sint64.
ProtoWriter& ProtoWriter::signedVarint(std::uint32_t field, std::int64_t value) {
    return varint(field, static_cast<std::uint64_t>(value));
}

ProtoWriter& ProtoWriter::fixed32(std::uint32_t field, std::uint32_t value) {
    data_ += tag(field, 5) + littleEndian(value, 4);
    return *this;
}

ProtoWriter& ProtoWriter::fixed64(std::uint32_t field, std::uint64_t value) {
    data_ += tag(field, 1) + littleEndian(value, 8);
    return *this;
}

ProtoWriter& ProtoWriter::bytes(std::uint32_t field, std::string_view value) {
    data_ += tag(field, 2) + encodeVarint(value.size());
    data_ += value;
    return *this;
}

// An empty list still writes its tag and a length of zero.
ProtoWriter& ProtoWriter::packedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    std::string payload;
    for (const auto value : values)
        payload += encodeVarint(value);
    return bytes(field, payload);
}

ProtoWriter& ProtoWriter::packedFixed32(std::uint32_t field, const std::vector<std::uint32_t>& values) {
    std::string payload;
    for (const auto value : values)
        payload += littleEndian(value, 4);
    return bytes(field, payload);
}

ProtoWriter& ProtoWriter::packedFixed64(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    std::string payload;
    for (const auto value : values)
        payload += littleEndian(value, 8);
    return bytes(field, payload);
}

ProtoWriter& ProtoWriter::raw(std::string_view bytes) {
    data_ += bytes;
    return *this;
}

} // namespace testsupport
