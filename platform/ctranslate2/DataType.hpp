#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::ctranslate2 {

// The element types of a model file's variables, with the codes the file stores.
enum class DataType : std::uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };

// The type of a stored code; none for a code the format does not define.
std::optional<DataType> dataTypeFromCode(std::uint8_t code);
// Bytes per element.
std::size_t itemSize(DataType type);
std::string_view dataTypeName(DataType type);

} // namespace platform::ctranslate2
