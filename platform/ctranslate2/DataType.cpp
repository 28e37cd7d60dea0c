/*
 * Turns stored type codes into element types and looks up their size and name in one table indexed
 * by the enum's value.
 */
#include "platform/ctranslate2/DataType.hpp"

namespace platform::ctranslate2 {
namespace {

struct TypeFacts {
    std::size_t size;
    std::string_view name;
};

// Rows must stay in the enum's order: code 4 picks {2, "float16"}, and a code of 6 or more is
// refused.
constexpr TypeFacts facts[] = {{4, "float32"}, {1, "int8"},    {2, "int16"},
                               {4, "int32"},   {2, "float16"}, {2, "bfloat16"}};

} // namespace

std::optional<DataType> dataTypeFromCode(std::uint8_t code) {
    if (code >= std::size(facts)) return std::nullopt;
    return static_cast<DataType>(code);
}

std::size_t itemSize(DataType type) { return facts[static_cast<std::size_t>(type)].size; }

std::string_view dataTypeName(DataType type) { return facts[static_cast<std::size_t>(type)].name; }

} // namespace platform::ctranslate2
