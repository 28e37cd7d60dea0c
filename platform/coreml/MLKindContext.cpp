/*
 * Gives a kind its view of one function being loaded and reads data from the bundle folder. Paths
 * are resolved inside the bundle before a byte range is read, and float reads go through the same
 * byte read.
 */
#include "platform/coreml/MLKindContext.hpp"

#include "platform/core/LittleEndian.hpp"
#include "platform/coreml/BundleFiles.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <limits>

namespace platform::coreml {

// The path and names are owned, while description, parameters and configuration are kept as
// pointers, so those three must live until the kind's call returns.
MLKindContext::MLKindContext(std::filesystem::path bundlePath, std::string kindName, std::string functionName,
                             const MLModelDescription& description, const Json& parameters,
                             const MLModelConfiguration& configuration)
    : bundlePath_(std::move(bundlePath)), kindName_(std::move(kindName)), functionName_(std::move(functionName)),
      description_(&description), parameters_(&parameters), configuration_(&configuration) {}

std::vector<std::byte> MLKindContext::readBundleFile(const std::string& relativePath, std::uint64_t offset,
                                                     std::uint64_t length) const {
    return bundlefiles::readRange(bundlefiles::resolveInside(bundlePath_, relativePath), offset, length);
}

std::vector<float> MLKindContext::readFloat32(const std::string& relativePath, std::uint64_t offset,
                                              std::uint64_t count) const {
    // The byte count, count * 4, must fit 64 bits: a count of 2^62 would wrap to 0 bytes, and the
    // conversion below would have nothing to read from.
    if (count > std::numeric_limits<std::uint64_t>::max() / sizeof(float)) {
        throw invalidParameters("too many values requested from " + relativePath);
    }
    const auto bytes = readBundleFile(relativePath, offset, count * sizeof(float));
    return littleEndian::f32Array(littleEndian::octets(bytes), 0, static_cast<std::size_t>(count));
}

// Returns the error for the caller to throw. The full stop is added here, so `why` carries none:
// kind "linear" with "no weights" gives "Invalid parameters for kind linear: no weights."
PlatformError MLKindContext::invalidParameters(const std::string& why) const {
    return makeMLModelError(MLModelErrorCode::io, "Invalid parameters for kind " + kindName_ + ": " + why + ".");
}

} // namespace platform::coreml
