#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A language-model file that cannot be opened; what() is "Cannot open ARPA file: " + path.
class ARPAError : public platform::LocalizedError {
public:
    enum class Case { cannotOpen };

    static ARPAError cannotOpen(std::string path) { return ARPAError(std::move(path)); }

    Case errorCase() const { return Case::cannotOpen; }
    const std::string& path() const { return path_; }

private:
    explicit ARPAError(std::string path) : LocalizedError("Cannot open ARPA file: " + path), path_(std::move(path)) {}

    std::string path_;
};

} // namespace norvox
