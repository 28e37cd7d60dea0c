#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Writes one protobuf message in the wire format, field after field in the order called (call
// them in field-number order to get the bytes protoc writes). Scalars equal to their default are
// still written when called: a caller leaves out what proto3 would not write.
//
//   ProtoWriter type;
//   type.varint(1, 11).varint(2, 1);
//   ProtoWriter value;
//   value.message(2, type);
class ProtoWriter {
public:
    ProtoWriter& varint(std::uint32_t field, std::uint64_t value);
    // A signed varint (int32, int64, enums): negative values take ten bytes.
    ProtoWriter& signedVarint(std::uint32_t field, std::int64_t value);
    ProtoWriter& fixed32(std::uint32_t field, std::uint32_t value);
    ProtoWriter& fixed64(std::uint32_t field, std::uint64_t value);
    ProtoWriter& bytes(std::uint32_t field, std::string_view value);
    ProtoWriter& message(std::uint32_t field, const ProtoWriter& value) { return bytes(field, value.data()); }
    // Repeated scalars as one packed field.
    ProtoWriter& packedVarints(std::uint32_t field, const std::vector<std::uint64_t>& values);
    ProtoWriter& packedFixed32(std::uint32_t field, const std::vector<std::uint32_t>& values);
    ProtoWriter& packedFixed64(std::uint32_t field, const std::vector<std::uint64_t>& values);
    // Bytes written as they stand (a tag of the caller's own, a cut-off field, ...).
    ProtoWriter& raw(std::string_view bytes);

    const std::string& data() const { return data_; }

    // The varint encoding of a number, and a tag of a field and wire type.
    static std::string encodeVarint(std::uint64_t value);
    static std::string tag(std::uint32_t field, unsigned wireType);

private:
    std::string data_;
};

} // namespace testsupport
