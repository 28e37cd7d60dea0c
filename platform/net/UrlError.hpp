#pragma once

#include "platform/core/PlatformError.hpp"

#include <string>

namespace platform::net {

// A failure of the URL-loading domain with the platform's usual description for the code
// ("The request timed out.", "cancelled", ...), naming the failing address when given.
PlatformError urlError(int code, const std::string& failingUrl = {});

// Whether `error` is the URL domain's "cancelled".
bool isUrlCancellation(const std::exception_ptr& error);

} // namespace platform::net
