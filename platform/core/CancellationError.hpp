#pragma once

#include "platform/core/LocalizedError.hpp"

namespace platform {

// Thrown by an operation that stopped because its cancellation token was cancelled.
class CancellationError : public LocalizedError {
public:
    CancellationError() : LocalizedError("The operation was cancelled.") {}
};

} // namespace platform
