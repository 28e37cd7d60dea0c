#pragma once

#include <stdexcept>
#include <string>

namespace ct2shim {

// A failure of the bridge whose message is written to the caller as it is.
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace ct2shim
