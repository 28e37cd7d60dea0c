#pragma once

// JSON values (nlohmann-json). This header is heavy: include it only in sources, and use
// platform/core/JsonFwd.hpp in headers.
#include <nlohmann/json.hpp>

namespace platform {
using Json = nlohmann::json;
} // namespace platform
