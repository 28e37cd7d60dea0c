#pragma once

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureDescription.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLModelMetadata.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {

// One function of a bundle as its manifest declares it.
struct MLModelFunctionSpec {
    std::string name;
    std::string kind;
    Json parameters = Json::object();
    std::vector<MLFeatureDescription> inputs;
    std::vector<MLFeatureDescription> outputs;
    bool acceptsOutputBackings = true;
};

// The parsed manifest of a compiled bundle ("coremldata.bin") or of a package's model file
// (internal to the runtime; platform/coreml/README.md documents the format). Parsing checks
// every name, shape, stride and size, so a parsed manifest can be used without further checks.
struct MLModelManifest {
    static constexpr const char* formatName = "mlmodelc-json";
    static constexpr int formatVersion = 1;
    static constexpr std::uint64_t maximumManifestBytes = 16u << 20;
    static constexpr std::uint64_t maximumTensorBytes = 1u << 30; // largest declared state buffer

    MLModelMetadata metadata;
    std::vector<MLFeatureDescription> states;
    std::vector<MLModelFunctionSpec> functions;
    std::string defaultFunction;

    // Throws PlatformError (MLModelErrorDomain, io) naming `source` and what is wrong.
    static MLModelManifest parse(const std::string& text, const std::string& source);

    // The function `name` names, else the default one; throws PlatformError (io) for an unknown name.
    const MLModelFunctionSpec& function(const std::optional<std::string>& name, const std::string& source) const;
    MLModelDescription description(const MLModelFunctionSpec& function) const;
};

} // namespace platform::coreml
