#pragma once

#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModelKernel.hpp"

#include <memory>

namespace platform::coreml {

// A named implementation that runs model functions: the "kind" a bundle's manifest names.
// Kinds live in MLModelKindRegistry and are used from any thread, so they keep no mutable state
// of their own (per-model state belongs in the kernel).
class MLModelKind {
public:
    virtual ~MLModelKind() = default;
    // Makes the kernel of one function at load. Throw PlatformError to fail the load (other
    // exceptions become a load error naming the kind).
    virtual std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const = 0;
    // Asked for each function of a package being compiled; throw PlatformError to fail the
    // compilation. The default accepts every function.
    virtual void checkCompilation(const MLKindContext& context) const;
};

} // namespace platform::coreml
