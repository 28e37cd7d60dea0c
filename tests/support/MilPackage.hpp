#pragma once

#include "platform/coreml/MLModelMetadata.hpp"
#include "tests/support/MilBundle.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writers of model packages in the published layout for tests, from the same program a
// MilWriter writes as a compiled bundle: "Manifest.json", "Data/com.apple.CoreML/model.mlmodel"
// (a protobuf Model: the description of inputs, outputs and states, metadata, and the ML Program
// with its functions, blocks, operations, typed values and weight references) and
// "Data/com.apple.CoreML/weights/weight.bin". Fields go out in field-number order, as protoc
// writes them. The writer reads the program's structure back with the runtime's MIL parser; the
// protobuf encoding is its own.
//
//   MilWriter mil;
//   ... as for a bundle ...
//   const auto package = writePackage(mil, dir.path(), "Linear"); // Linear.mlpackage
namespace testsupport::mil {

// What a package says beyond the program.
struct MilPackageOptions {
    // 0: the version the functions' opsets need (ios15: 6, ios16: 7, ios17: 8, ios18: 9).
    int specificationVersion = 0;
    platform::coreml::MLModelMetadata metadata;
    // A program of several functions describes each; this one is the default (empty: "main",
    // else the first).
    std::string defaultFunction;
    // Size ranges (lower, upper; upper -1 for none) a feature's description gives its dimensions
    // in place of the writer's own (fixed sizes [n, n], unknown ones [1, -1]), by feature name.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> sizeRanges;
};

// The bytes of "model.mlmodel" for the program `mil` holds.
std::string packageModel(const MilWriter& mil, const MilPackageOptions& options = {});

// Writes folder/<name>.mlpackage for the program and its weights; gives its path.
std::filesystem::path writePackage(const MilWriter& mil, const std::filesystem::path& folder, const std::string& name,
                                   const MilPackageOptions& options = {});

// Writes folder/<name>.mlpackage around the given model bytes and weight file (none when empty),
// for packages a test has taken apart or damaged.
std::filesystem::path writePackageFiles(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& model, const std::string& weights);

} // namespace testsupport::mil
