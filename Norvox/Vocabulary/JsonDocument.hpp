#pragma once

#include "platform/core/JsonFwd.hpp"

#include <filesystem>
#include <string_view>

namespace norvox::jsondocument {

// Parses the bytes of a JSON file. Text that is not JSON (invalid UTF-8 inside strings
// included) throws PlatformError in the Cocoa domain, code 3840, naming `path`, as the
// package's other JSON readers do.
platform::Json parse(std::string_view bytes, const std::filesystem::path& path);

// Whether a JSON value is a number with an integral value inside the int range (an integer, or
// a float such as 3.0); `value` receives it.
bool integralInt(const platform::Json& json, int& value);

} // namespace norvox::jsondocument
