#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Describes a model bundle for the model runtime's JSON manifest and writes it as a compiled
// bundle ("<name>.mlmodelc") or as a package ("<name>.mlpackage"). Features, parameters and
// files go to the current function: "main" until function() starts another.
//
//   auto bundle = FakeModel("affine")
//                     .input("x", "float32", {1, 3})
//                     .output("y", "float32", {1, 2})
//                     .parameters(R"({"input": "x", "output": "y", "inputSize": 3, "outputSize": 2,
//                                     "weights": {"file": "weights/weight.bin"}})")
//                     .floats("weights/weight.bin", {1, 0, 0, 0, 1, 0})
//                     .writeCompiled(dir.path(), "Encoder");
class FakeModel {
public:
    explicit FakeModel(std::string kind);

    // A multi-array feature; `shape` may hold 0 or -1 for flexible dimensions.
    FakeModel& input(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape);
    FakeModel& output(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape);
    // A feature given as its whole JSON declaration (for constraints, optional inputs, non-array types).
    FakeModel& inputJson(const std::string& declaration);
    FakeModel& outputJson(const std::string& declaration);
    // A bundle-wide state buffer; strides empty for packed ones.
    FakeModel& state(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape,
                     std::vector<std::int64_t> strides = {});
    // The current function's "parameters" object, as JSON text.
    FakeModel& parameters(const std::string& json);
    FakeModel& acceptsOutputBackings(bool accepts);
    // Starts another function of a multifunction bundle.
    FakeModel& function(const std::string& name, const std::string& kind);
    FakeModel& defaultFunction(const std::string& name);
    // The "metadata" object, as JSON text.
    FakeModel& metadata(const std::string& json);
    // An extra file inside the bundle (for packages: beside the model file), at a relative path.
    FakeModel& file(const std::string& relativePath, const std::string& bytes);
    FakeModel& floats(const std::string& relativePath, const std::vector<float>& values);

    // The manifest text ("coremldata.bin").
    std::string manifest() const;
    std::filesystem::path writeCompiled(const std::filesystem::path& folder, const std::string& name) const;
    std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& name) const;

private:
    struct Function {
        std::string name;
        std::string kind;
        std::vector<std::string> inputs;  // JSON declarations
        std::vector<std::string> outputs; // JSON declarations
        std::string parameters = "{}";
        bool acceptsOutputBackings = true;
    };
    Function& current() { return functions_.back(); }

    std::vector<Function> functions_;
    std::vector<std::string> states_;
    std::string defaultFunction_;
    std::string metadata_ = "{}";
    std::vector<std::pair<std::string, std::string>> files_;
};

// Ways to break a written bundle, for load-failure and repair tests.
enum class BundleDamage {
    truncatedManifest, // coremldata.bin cut to half its length
    emptyManifest,     // coremldata.bin of zero bytes
    missingManifest,   // coremldata.bin removed
    garbageManifest,   // coremldata.bin overwritten with bytes that are not JSON
};
void damageBundle(const std::filesystem::path& bundle, BundleDamage damage);

// Writes `manifest` as the whole coremldata.bin of folder/<name>.mlmodelc (for malformed manifests).
std::filesystem::path writeBundleWithManifest(const std::filesystem::path& folder, const std::string& name,
                                              const std::string& manifest);

} // namespace testsupport
