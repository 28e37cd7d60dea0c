#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::coreml::mlprogram {

// The element types a MIL program can name. Floats run in float32 (fp16 values are kept rounded
// to half precision); every integer type and bool is held as int32 while a program runs.
enum class MilElementType : std::uint8_t {
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3fn,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
    boolean,
    string,
};

// The spelling in MIL text ("fp16", "int32", "bool", ...).
std::string_view name(MilElementType type);
std::optional<MilElementType> elementTypeFromName(std::string_view name);

bool isFloat(MilElementType type);
// Signed and unsigned integers of every width (bool is not one).
bool isInteger(MilElementType type);
bool isSigned(MilElementType type);
// Bits per element as stored in a weight file (1 to 64); 0 for string.
int bitWidth(MilElementType type);
// The smallest and largest value of an integer type (bool: 0 and 1).
std::int64_t lowestValue(MilElementType type);
std::int64_t highestValue(MilElementType type);

// The type code of weight-file records; none for types a weight file cannot hold.
std::optional<std::uint32_t> blobTypeCode(MilElementType type);

// True for the types this runtime computes with: fp16, fp32, bool and the integers up to 32 bits
// (held as int32: a uint32 value above 2^31 - 1 is refused where it is read).
bool isComputable(MilElementType type);

} // namespace platform::coreml::mlprogram
