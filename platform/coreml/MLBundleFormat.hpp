#pragma once

#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLModelKernel.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace platform::coreml {

// One function of a bundle, loaded by a bundle format: what MLModel needs to run it.
struct MLLoadedFunction {
    std::string kindName;                        // names the runtime in error texts ("mlprogram")
    MLModelDescription description;              // inputs, outputs, states, metadata, function names
    std::shared_ptr<const MLModelKernel> kernel; // runs predictions; safe to call concurrently
    bool acceptsOutputBackings = true;
    // Input arrays of another data type are converted to the declared floating type first (as
    // the platform does for its programs) instead of refused; floats for integers stay refused.
    bool convertsInputDataTypes = false;
};

// A kind of compiled bundle other than the JSON manifest (for example a bundle holding its
// program as text), and the packages that compile into it. MLModel asks the registered formats
// about every bundle folder whose "coremldata.bin" is not a JSON manifest, and
// MLModel::compileModel about every package whose manifest is not our JSON package manifest.
// Formats live in MLModelKindRegistry and are used from any thread, so they keep no mutable
// state of their own.
class MLBundleFormat {
public:
    virtual ~MLBundleFormat() = default;
    // True when the folder holds a bundle of this format (a cheap look at its files).
    virtual bool recognizes(const std::filesystem::path& bundle) const = 0;
    // Loads the function the configuration names, else the bundle's default function. Throws
    // PlatformError (MLModelErrorDomain, io) for a bundle it cannot load.
    virtual MLLoadedFunction load(const std::filesystem::path& bundle,
                                  const MLModelConfiguration& configuration) const = 0;

    // True when the package folder ("<Name>.mlpackage") holds a package this format compiles.
    virtual bool recognizesPackage(const std::filesystem::path& package) const = 0;
    // Writes the compiled bundle of the package into `bundle`, a folder that does not exist yet
    // (the caller removes it when this throws). Throws PlatformError (MLModelErrorDomain, io) for
    // a package it cannot compile.
    virtual void compilePackage(const std::filesystem::path& package, const std::filesystem::path& bundle) const = 0;
};

} // namespace platform::coreml
