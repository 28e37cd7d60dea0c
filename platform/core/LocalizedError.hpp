#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// Base of every error type of the system: an exception whose what() is the
// human-readable description shown to users and written to logs.
class LocalizedError : public std::runtime_error {
public:
    explicit LocalizedError(const std::string& description) : std::runtime_error(description) {}

    std::string localizedDescription() const { return what(); }
};

// The description of any thrown value, as log lines quote it.
std::string describe(const std::exception_ptr& error);
std::string describe(const std::exception& error);

} // namespace platform
