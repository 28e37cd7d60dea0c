#pragma once

#include "platform/coreml/mlprogram/BlobResolver.hpp"
#include "platform/coreml/mlprogram/MilProgram.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <optional>
#include <string>

namespace platform::coreml::mlprogram {

// The value of a literal: a tensor, or a text for a string scalar.
struct MilConstant {
    std::optional<MilTensor> tensor;
    std::optional<std::string> text;
};

// Turns a literal into its constant, checking it against its type: a known shape of at most
// `maximumElements` elements, exactly that many values, each in the range of the element type;
// a BLOBFILE constant is checked against its weight-file record and viewed in place (fp32, fp16,
// and integers of up to eight bits as packed storage) or widened into int32 storage (wider integers).
// Throws PlatformError (io) "<source>:<line>:<column>: ..." at the first fault.
MilConstant constantFromLiteral(const MilProgram::Literal& literal, BlobResolver& blobs, std::int64_t maximumElements,
                                const std::string& source);

} // namespace platform::coreml::mlprogram
