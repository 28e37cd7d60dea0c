/*
 * Collects the description of a model bundle through chained calls and writes it to disk as a
 * compiled bundle or a package. Declarations are parsed when they are given and kept as compact
 * JSON text; manifest() parses them once more and joins them into one document, which the two
 * writers store with the extra files. Features, parameters and the output-backing flag go to the
 * function added last, so the order of calls matters for them, while states, metadata, files and
 * the default function belong to the bundle. The free functions at the end break a written bundle
 * or write one around a given manifest text.
 */
#include "tests/support/FakeModels.hpp"

#include "platform/core/Json.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

using platform::Json;

// The array form of a feature is turned into the same JSON text a test could pass to inputJson()
// or outputJson(), so both forms share one path.
std::string arrayFeature(const std::string& name, const std::string& dataType, const std::vector<std::int64_t>& shape) {
    return Json{{"name", name}, {"type", "multiArray"}, {"dataType", dataType}, {"shape", shape}}.dump();
}

// Turns a parse error into std::invalid_argument that names the argument, so a typing error in a
// test's JSON surfaces at the builder call rather than later in manifest().
Json parsed(const std::string& text, const char* what) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        throw std::invalid_argument(std::string("FakeModel: ") + what + " is not JSON: " + error.what());
    }
}

// Creates the parent folders first, so a nested path such as "weights/weight.bin" works. Binary
// mode keeps the bytes as given.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("FakeModel: cannot write " + path.string());
}

// Deletes whatever stands at `path` before creating it, so files of an earlier bundle with the
// same name do not linger in the new one.
std::filesystem::path freshFolder(const std::filesystem::path& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

} // namespace

// The list starts with "main" because current() returns functions_.back(), which needs at least
// one element.
FakeModel::FakeModel(std::string kind) {
    functions_.emplace_back();
    functions_.back().name = "main";
    functions_.back().kind = std::move(kind);
}

FakeModel& FakeModel::input(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape) {
    return inputJson(arrayFeature(name, dataType, shape));
}

FakeModel& FakeModel::output(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape) {
    return outputJson(arrayFeature(name, dataType, shape));
}

FakeModel& FakeModel::inputJson(const std::string& declaration) {
    // The text is parsed before the push, so a malformed declaration throws and leaves the list as
    // it was.
    current().inputs.push_back(parsed(declaration, "an input").dump());
    return *this;
}

FakeModel& FakeModel::outputJson(const std::string& declaration) {
    current().outputs.push_back(parsed(declaration, "an output").dump());
    return *this;
}

FakeModel& FakeModel::state(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape,
                            std::vector<std::int64_t> strides) {
    Json declaration{{"name", name}, {"dataType", dataType}, {"shape", shape}};
    // A packed state gets no "strides" key at all, rather than an empty array.
    if (!strides.empty()) declaration["strides"] = strides;
    states_.push_back(declaration.dump());
    return *this;
}

FakeModel& FakeModel::parameters(const std::string& json) {
    // Replaces earlier parameters of the current function, whereas inputs and outputs add up.
    current().parameters = parsed(json, "the parameters").dump();
    return *this;
}

FakeModel& FakeModel::acceptsOutputBackings(bool accepts) {
    current().acceptsOutputBackings = accepts;
    return *this;
}

FakeModel& FakeModel::function(const std::string& name, const std::string& kind) {
    // The new last element becomes the current function; there is no way back to an earlier one,
    // so finish a function before starting the next.
    functions_.emplace_back();
    functions_.back().name = name;
    functions_.back().kind = kind;
    return *this;
}

FakeModel& FakeModel::defaultFunction(const std::string& name) {
    // The name is not checked against the declared functions. While it is empty, the manifest has
    // no "defaultFunction" key.
    defaultFunction_ = name;
    return *this;
}

FakeModel& FakeModel::metadata(const std::string& json) {
    metadata_ = parsed(json, "the metadata").dump();
    return *this;
}

FakeModel& FakeModel::file(const std::string& relativePath, const std::string& bytes) {
    files_.emplace_back(relativePath, bytes);
    return *this;
}

FakeModel& FakeModel::floats(const std::string& relativePath, const std::vector<float>& values) {
    // Stores the values as they lie in memory, in the host's byte order: six floats of four bytes
    // give a file of 24 bytes.
    std::string bytes(values.size() * sizeof(float), '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return file(relativePath, bytes);
}

std::string FakeModel::manifest() const {
    // The stored texts are parsed again so that they nest as JSON objects; inserted as they are,
    // they would become quoted strings.
    Json root{{"format", "mlmodelc-json"}, {"version", 1}, {"metadata", Json::parse(metadata_)}};
    Json states = Json::array();
    for (const auto& state : states_)
        states.push_back(Json::parse(state));
    root["states"] = states;
    Json functions = Json::array();
    for (const auto& function : functions_) {
        Json inputs = Json::array();
        for (const auto& input : function.inputs)
            inputs.push_back(Json::parse(input));
        Json outputs = Json::array();
        for (const auto& output : function.outputs)
            outputs.push_back(Json::parse(output));
        functions.push_back({{"name", function.name},
                             {"kind", function.kind},
                             {"parameters", Json::parse(function.parameters)},
                             {"inputs", inputs},
                             {"outputs", outputs},
                             {"acceptsOutputBackings", function.acceptsOutputBackings}});
    }
    root["functions"] = functions;
    if (!defaultFunction_.empty()) root["defaultFunction"] = defaultFunction_;
    return root.dump(2);
}

std::filesystem::path FakeModel::writeCompiled(const std::filesystem::path& folder, const std::string& name) const {
    const auto bundle = freshFolder(folder / (name + ".mlmodelc"));
    writeFile(bundle / "coremldata.bin", manifest());
    // Extra files come after the manifest, so one added as "coremldata.bin" replaces it.
    for (const auto& [path, bytes] : files_)
        writeFile(bundle / path, bytes);
    return bundle;
}

std::filesystem::path FakeModel::writePackage(const std::filesystem::path& folder, const std::string& name) const {
    const auto package = freshFolder(folder / (name + ".mlpackage"));
    const std::string modelPath = "Data/com.apple.CoreML/model.mlmodel";
    // The top-level file leads to the model through "rootModel", a path relative to the package
    // folder.
    writeFile(package / "Manifest.json",
              Json{{"format", "mlpackage-json"}, {"version", 1}, {"rootModel", modelPath}}.dump(2));
    writeFile(package / modelPath, manifest());
    // Extra files land beside the model file, so "weights/weight.bin" has the same place relative
    // to the manifest text as in a compiled bundle.
    for (const auto& [path, bytes] : files_)
        writeFile(package / "Data/com.apple.CoreML" / path, bytes);
    return package;
}

// Works on compiled bundles, where the manifest is coremldata.bin at the top. The two resizing
// cases throw when that file does not exist.
void damageBundle(const std::filesystem::path& bundle, BundleDamage damage) {
    const auto manifest = bundle / "coremldata.bin";
    switch (damage) {
    case BundleDamage::truncatedManifest: {
        const auto size = std::filesystem::file_size(manifest);
        // Integer division rounds down: 101 bytes become 50.
        std::filesystem::resize_file(manifest, size / 2);
        return;
    }
    case BundleDamage::emptyManifest: std::filesystem::resize_file(manifest, 0); return;
    case BundleDamage::missingManifest: std::filesystem::remove(manifest); return;
    // The length is passed because the text starts with a zero byte, where a constructor without
    // it would stop and give an empty string. The 13 bytes are the 12 spelled out and the
    // literal's closing zero.
    case BundleDamage::garbageManifest: writeFile(manifest, std::string("\x00\x13\xff{not json", 13)); return;
    }
}

std::filesystem::path writeBundleWithManifest(const std::filesystem::path& folder, const std::string& name,
                                              const std::string& manifest) {
    const auto bundle = freshFolder(folder / (name + ".mlmodelc"));
    // The text is written without parsing, so malformed JSON reaches the file unchanged.
    writeFile(bundle / "coremldata.bin", manifest);
    return bundle;
}

} // namespace testsupport
