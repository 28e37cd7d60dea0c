#pragma once

#include <filesystem>

namespace platform::coreml::mlprogram {

// The index of a model package in the published layout: "Manifest.json" with
// `fileFormatVersion` (at most "1.0.0"), `itemInfoEntries` (item id → `path`, `name`, `author`,
// `description`) and `rootModelIdentifier`. Item paths are relative to the package's "Data"
// folder and must stay inside it. A plain value.
struct PackageManifest {
    static constexpr const char* fileName = "Manifest.json";

    std::filesystem::path rootModel; // the root model file ("Data/com.apple.CoreML/model.mlmodel")
    std::filesystem::path weights;   // the weights folder; empty when the package lists none

    // True when the package's manifest names a root model item (the published layout), however
    // well-formed the rest is.
    static bool describesPackage(const std::filesystem::path& package);
    // Reads and checks the manifest: the version, every item, the root model (a regular file)
    // and the weights item (the folder named "weights" by "com.apple.CoreML"). Throws
    // PlatformError (MLModelErrorDomain, io) naming the manifest and what is wrong.
    static PackageManifest read(const std::filesystem::path& package);
};

} // namespace platform::coreml::mlprogram
