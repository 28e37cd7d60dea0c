/*
 * Answers questions about MIL element types from one constant table with a row for each type
 * except bool and string. Names, widths, signs and weight-file codes come from a linear search of
 * that table; the two types without a row are either answered before the search or fall out of it
 * as false, zero or none. Value ranges are computed from the width and sign of the row, so they
 * follow the table without a list of their own.
 */
#include "platform/coreml/mlprogram/MilElementType.hpp"

#include <array>

namespace platform::coreml::mlprogram {
namespace {

struct TypeFacts {
    MilElementType type;
    std::string_view name;
    int bits;
    bool isSigned;
    std::uint32_t blobCode; // 0: no weight-file code
};

// Weight-file codes: 1 fp16, 2 fp32, 3 uint8, 4 int8, 5 bf16, 6 int16, 7 uint16, 8 int4, 9 uint1,
// 10 uint2, 11 uint4, 12 uint3, 13 uint6, 14 int32, 15 uint32, 16 fp8 E4M3FN, 17 fp8 E5M2.
constexpr std::array<TypeFacts, 20> facts{{
    {MilElementType::fp16, "fp16", 16, true, 1},
    {MilElementType::fp32, "fp32", 32, true, 2},
    {MilElementType::fp64, "fp64", 64, true, 0},
    {MilElementType::bf16, "bf16", 16, true, 5},
    {MilElementType::fp8e4m3fn, "fp8e4m3fn", 8, true, 16},
    {MilElementType::fp8e5m2, "fp8e5m2", 8, true, 17},
    {MilElementType::int4, "int4", 4, true, 8},
    {MilElementType::int8, "int8", 8, true, 4},
    {MilElementType::int16, "int16", 16, true, 6},
    {MilElementType::int32, "int32", 32, true, 14},
    {MilElementType::int64, "int64", 64, true, 0},
    {MilElementType::uint1, "uint1", 1, false, 9},
    {MilElementType::uint2, "uint2", 2, false, 10},
    {MilElementType::uint3, "uint3", 3, false, 12},
    {MilElementType::uint4, "uint4", 4, false, 11},
    {MilElementType::uint6, "uint6", 6, false, 13},
    {MilElementType::uint8, "uint8", 8, false, 3},
    {MilElementType::uint16, "uint16", 16, false, 7},
    {MilElementType::uint32, "uint32", 32, false, 15},
    {MilElementType::uint64, "uint64", 64, false, 0},
}};

const TypeFacts* factsOf(MilElementType type) {
    for (const auto& each : facts) {
        if (each.type == type) return &each;
    }
    return nullptr;
}

} // namespace

// Bool and string have to be answered before the search: they have no row, and the pointer from
// factsOf is dereferenced here without a test.
std::string_view name(MilElementType type) {
    if (type == MilElementType::boolean) return "bool";
    if (type == MilElementType::string) return "string";
    return factsOf(type)->name;
}

std::optional<MilElementType> elementTypeFromName(std::string_view text) {
    if (text == "bool") return MilElementType::boolean;
    if (text == "string") return MilElementType::string;
    for (const auto& each : facts) {
        if (each.name == text) return each.type;
    }
    return std::nullopt;
}

bool isFloat(MilElementType type) {
    switch (type) {
    case MilElementType::fp16:
    case MilElementType::fp32:
    case MilElementType::fp64:
    case MilElementType::bf16:
    case MilElementType::fp8e4m3fn:
    case MilElementType::fp8e5m2: return true;
    default: return false;
    }
}

// An integer is whatever the other groups leave over, so a float type missing from the switch in
// isFloat would count as an integer here.
bool isInteger(MilElementType type) {
    return !isFloat(type) && type != MilElementType::boolean && type != MilElementType::string;
}

bool isSigned(MilElementType type) {
    const auto* each = factsOf(type);
    return each && each->isSigned;
}

int bitWidth(MilElementType type) {
    if (type == MilElementType::boolean) return 8;
    const auto* each = factsOf(type);
    return each ? each->bits : 0;
}

std::int64_t lowestValue(MilElementType type) {
    if (!isInteger(type) || !isSigned(type)) return 0;
    // For int4 this is -(1 << 3) = -8. The 64-bit case stands apart because 1 << 63 does not fit
    // in a signed 64-bit value.
    return bitWidth(type) == 64 ? INT64_MIN : -(std::int64_t{1} << (bitWidth(type) - 1));
}

std::int64_t highestValue(MilElementType type) {
    if (type == MilElementType::boolean) return 1;
    if (!isInteger(type)) return 0;
    const int bits = bitWidth(type) - (isSigned(type) ? 1 : 0);
    // int4 has 3 value bits and gives 7, uint4 has 4 and gives 15. uint64 is capped at INT64_MAX,
    // since its own maximum does not fit the return type.
    return bits >= 63 ? INT64_MAX : (std::int64_t{1} << bits) - 1;
}

std::optional<std::uint32_t> blobTypeCode(MilElementType type) {
    const auto* each = factsOf(type);
    // None has two sources: bool and string have no row, while fp64, int64 and uint64 have a row
    // with code 0.
    if (!each || each->blobCode == 0) return std::nullopt;
    return each->blobCode;
}

bool isComputable(MilElementType type) {
    if (type == MilElementType::fp16 || type == MilElementType::fp32 || type == MilElementType::boolean) return true;
    return isInteger(type) && bitWidth(type) <= 32;
}

} // namespace platform::coreml::mlprogram
