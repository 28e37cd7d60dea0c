#pragma once

#include "platform/core/JsonFwd.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::coreml {

// What a kind is given to make the kernel of one function: the bundle folder, the function's
// description and parameters, and the configuration of the load. Valid only during the call
// it is passed to. Reads of bundle files are bounds-checked here, so kinds need not be.
class MLKindContext {
public:
    MLKindContext(std::filesystem::path bundlePath, std::string kindName, std::string functionName,
                  const MLModelDescription& description, const Json& parameters,
                  const MLModelConfiguration& configuration);

    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    const std::string& kindName() const { return kindName_; }
    const std::string& functionName() const { return functionName_; }
    const MLModelDescription& description() const { return *description_; }
    // The function's "parameters" object (an empty object when the manifest has none).
    const Json& parameters() const { return *parameters_; }
    const MLModelConfiguration& configuration() const { return *configuration_; }

    // `length` bytes from `offset` of a file inside the bundle. Throws PlatformError
    // (MLModelErrorDomain, io) for a path that is absolute, holds "." or ".." or an empty
    // component, leads outside the bundle through a link, names no regular file, or a range
    // that runs past the file's end.
    std::vector<std::byte> readBundleFile(const std::string& relativePath, std::uint64_t offset,
                                          std::uint64_t length) const;
    // `count` little-endian float32 values from `offset` (bytes) of a bundle file.
    std::vector<float> readFloat32(const std::string& relativePath, std::uint64_t offset, std::uint64_t count) const;

    // The load error for parameters that do not fit the kind: "Invalid parameters for kind <k>: <why>".
    PlatformError invalidParameters(const std::string& why) const;

private:
    std::filesystem::path bundlePath_;
    std::string kindName_;
    std::string functionName_;
    const MLModelDescription* description_;
    const Json* parameters_;
    const MLModelConfiguration* configuration_;
};

} // namespace platform::coreml
