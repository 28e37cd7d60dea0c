#pragma once

#include "platform/coreml/mlprogram/MilProgram.hpp"

#include <string>
#include <string_view>

namespace platform::coreml::mlprogram {

// Parses the text of a "model.mil" file: `program(<version>) [attributes] { func ... }`, with
// typed tensors of every MIL element type, scalar and nested literals (decimal and C99 hex
// floats, inf and nan), BLOBFILE constants, dictionaries, tuples, named arguments, multiple
// outputs, attribute lists, nested blocks and state types. Both the older spelling of scalars
// (`tensor<int32, []>(1)`) and the bare one (`int32(1)`) are read.
// Throws PlatformError (MLModelErrorDomain, io) "<source>:<line>:<column>: <what is wrong>" at
// the first fault; nesting deeper than 64 levels is refused. Pure; safe from any thread.
MilProgram parseMil(std::string_view text, const std::string& source);

} // namespace platform::coreml::mlprogram
