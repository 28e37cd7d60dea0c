#pragma once

#include "platform/coreml/mlprogram/WeightBlobFile.hpp"

#include <memory>
#include <string>

namespace platform::coreml::mlprogram {

// Finds the weight file a BLOBFILE constant names ("@model_path/weights/weight.bin").
// Used by one thread during a load.
class BlobResolver {
public:
    virtual ~BlobResolver() = default;
    // The mapped file; throws PlatformError (MLModelErrorDomain, io) when the path cannot be used.
    virtual std::shared_ptr<const WeightBlobFile> file(const std::string& path) = 0;
};

} // namespace platform::coreml::mlprogram
