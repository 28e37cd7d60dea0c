#pragma once

#include "platform/coreml/MLBundleFormat.hpp"
#include "platform/coreml/mlprogram/MLProgramOptions.hpp"

namespace platform::coreml::mlprogram {

// The ML Program bundle format: a compiled bundle folder holding its program as MIL text
// ("model.mil") and its weights in "weights/weight.bin", run on the CPU. Inputs, outputs and
// states are described from the function's signature and return list; "metadata.json", when
// present, adds the author, description, license, version and creator-defined metadata. The
// default function is "main", else the first. Each loaded model owns a compute pool of
// `options.threads` threads. Thread safety: as MLBundleFormat (stateless after construction).
class MLProgramFormat : public MLBundleFormat {
public:
    static constexpr const char* formatName = "mlprogram";

    explicit MLProgramFormat(MLProgramOptions options = {});

    // True when the folder holds a regular file "model.mil".
    bool recognizes(const std::filesystem::path& bundle) const override;
    MLLoadedFunction load(const std::filesystem::path& bundle,
                          const MLModelConfiguration& configuration) const override;

    // Registers a format with these options in MLModelKindRegistry::shared() under formatName,
    // replacing one registered before.
    static void registerShared(MLProgramOptions options = {});

private:
    MLProgramOptions options_;
};

} // namespace platform::coreml::mlprogram
