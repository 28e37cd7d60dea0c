#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace platform::ctranslate2 {

// A model folder that cannot be run: a file missing, damaged, or not describing a model this
// runtime knows. what() names the file and the fault.
class ModelError : public LocalizedError {
public:
    ModelError(const std::string& file, const std::string& reason)
        : LocalizedError(file + ": " + reason), reason_(reason) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

} // namespace platform::ctranslate2
