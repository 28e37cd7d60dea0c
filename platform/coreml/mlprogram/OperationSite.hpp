#pragma once

#include "platform/coreml/mlprogram/MilProgram.hpp"

#include <string>

namespace platform::coreml::mlprogram {

// Where an operation stands in its program, for error texts: its kind, its "name" attribute and
// its place in the text.
struct OperationSite {
    std::string kind;
    std::string name;
    std::string source; // the program file
    MilProgram::Location location;

    // `conv "conv_3" (model.mil:12:13)`.
    std::string describe() const {
        return kind + (name.empty() ? "" : " \"" + name + "\"") + " (" + source + ":" + std::to_string(location.line) +
               ":" + std::to_string(location.column) + ")";
    }
};

} // namespace platform::coreml::mlprogram
