#pragma once

#include "platform/auth/OwnerAuthContext.hpp"

#include <memory>

namespace platform::auth {

// Makes the contexts of owner authentication: one per request. Thread-safe.
class OwnerAuthenticator {
public:
    virtual ~OwnerAuthenticator() = default;
    virtual std::unique_ptr<OwnerAuthContext> makeContext() = 0;
};

} // namespace platform::auth
