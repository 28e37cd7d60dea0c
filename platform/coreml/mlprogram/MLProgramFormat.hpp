#pragma once

#include "platform/coreml/MLBundleFormat.hpp"
#include "platform/coreml/mlprogram/MLProgramOptions.hpp"

namespace platform::coreml::mlprogram {

// The ML Program bundle format: a compiled bundle folder holding its program as MIL text
// ("model.mil") and its weights in "weights/weight.bin", run on the CPU. Inputs, outputs and
// states are described from the function's signature and return list; "metadata.json", when
// present, adds the author, description, license, version and creator-defined metadata and may
// name the default function ("defaultFunctionName"), else it is "main", else the first. Each
// loaded model owns a compute pool of `options.threads` threads. Packages in the published
// layout (PackageManifest, PackageModel) compile into such bundles: the program printed as MIL
// text, the weight files copied, the metadata written to "metadata.json" and the model's
// description to "coremldata.bin". Thread safety: as MLBundleFormat (stateless after construction).
class MLProgramFormat : public MLBundleFormat {
public:
    static constexpr const char* formatName = "mlprogram";

    explicit MLProgramFormat(MLProgramOptions options = {});

    // True when the folder holds a regular file "model.mil".
    bool recognizes(const std::filesystem::path& bundle) const override;
    MLLoadedFunction load(const std::filesystem::path& bundle,
                          const MLModelConfiguration& configuration) const override;
    // True when the package's "Manifest.json" names a root model item.
    bool recognizesPackage(const std::filesystem::path& package) const override;
    void compilePackage(const std::filesystem::path& package, const std::filesystem::path& bundle) const override;

    // Registers a format with these options in MLModelKindRegistry::shared() under formatName,
    // replacing one registered before.
    static void registerShared(MLProgramOptions options = {});
    // Registers a format with default options unless one is registered under formatName (which
    // keeps its options); true when this call registered it.
    static bool registerSharedUnlessPresent();

private:
    MLProgramOptions options_;
};

} // namespace platform::coreml::mlprogram
