#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// The script texts the native side runs in the island page. Each calls one global function
// of the page, guarded so that a page without it does nothing: "window.NAME && NAME(ARGS)".
// Arguments are written here: texts quoted (backslashes doubled, apostrophes escaped, line
// ends written as \n and \r, in apostrophes), numbers in plain decimal whatever the process locale, arrays
// and objects as compact JSON. Pure functions.
class PageCall {
public:
    PageCall() = delete;

    static std::string call(std::string_view name, std::initializer_list<std::string_view> arguments = {});
    static std::string quoted(std::string_view text);
    // A whole number.
    static std::string integer(std::int64_t value);
    // The shortest decimal text that reads back as the same 32-bit float.
    static std::string shortest(float value);
    // Exactly two decimals ("0.75").
    static std::string twoDecimals(double value);
    // Compact JSON text; nothing when the value cannot be written (a text that is not UTF-8).
    static std::optional<std::string> json(const platform::Json& value);
};

} // namespace parlix
