/*
 * Turns a model package folder into a compiled bundle in the temporary folder and returns its
 * path. compileModel refuses links, parses the package manifest and picks a route: our JSON
 * format, whose functions are checked by their kinds before anything is written, or the first
 * registered bundle format that recognizes the package. Both routes write through writingBundle,
 * which clears up after a failure. A JSON bundle holds the root model's text as "coremldata.bin",
 * the file MLModel::load reads.
 */
#include "platform/core/Json.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/coreml/BundleFiles.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/MLModelManifest.hpp"

#include "platform/core/Files.hpp"

namespace platform::coreml {
namespace {

constexpr const char* packageManifestName = "Manifest.json";
constexpr const char* packageFormatName = "mlpackage-json";
constexpr std::uint64_t maximumPackageManifestBytes = 1u << 20;

[[noreturn]] void fail(const std::string& description, const std::filesystem::path& path,
                       std::shared_ptr<const PlatformError> underlying = nullptr) {
    throw PlatformError(MLModelErrorDomain, static_cast<int>(MLModelErrorCode::io),
                        {{ErrorKey::localizedDescription, description}, {ErrorKey::filePath, path.string()}},
                        std::move(underlying));
}

// Runs before the manifest is opened, so a link found below the package stops the compile before
// its contents are used.
void refuseLinks(const std::filesystem::path& package) {
    std::error_code error;
    // The error_code overloads end the loop on a failed step instead of throwing; the test after
    // the loop then tells a finished walk from a broken one.
    for (auto it = std::filesystem::recursive_directory_iterator(package, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_symlink()) fail("The model package holds a symbolic link: " + it->path().string() + ".", it->path());
    }
    if (error) {
        fail("Could not read the model package " + package.string() + ".", package,
             std::make_shared<PlatformError>(PlatformError::posix(error.value(), package.string())));
    }
}

// The package's manifest, parsed.
Json packageManifest(const std::filesystem::path& package) {
    const auto text = bundlefiles::readLimited(package / packageManifestName, maximumPackageManifestBytes);
    try {
        return Json::parse(text);
    } catch (const Json::exception&) {
        fail("The package manifest " + (package / packageManifestName).string() + " is not valid JSON.", package);
    }
}

// The root model file our JSON package manifest names.
std::filesystem::path rootModelFile(const std::filesystem::path& package, const Json& manifest) {
    const auto shown = (package / packageManifestName).string();
    const auto text_of = [&](const char* key) -> std::string {
        // A manifest that is not an object takes the same path as a missing key and gets the same
        // error.
        auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
        if (it == manifest.end() || !it->is_string())
            fail("The package manifest " + shown + " lacks \"" + key + "\".", package);
        return it->get<std::string>();
    };
    if (text_of("format") != packageFormatName) {
        fail("The package manifest " + shown + " is not of format \"" + packageFormatName + "\".", package);
    }
    // The name comes from the manifest, so it is resolved against the package and must stay inside
    // it.
    return bundlefiles::resolveInside(package, text_of("rootModel"));
}

// Copies the regular files below `from` (except `skip`) into `to`, keeping their relative paths.
void copyModelFiles(const std::filesystem::path& from, const std::filesystem::path& skip,
                    const std::filesystem::path& to) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
        // The model file is skipped because writeBundle stores its text under another name.
        if (!entry.is_regular_file() || entry.path() == skip) continue;
        // With `from` at P/Data, the file P/Data/weights/w.bin lands at weights/w.bin below `to`.
        const auto target = to / entry.path().lexically_relative(from);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(entry.path(), target);
    }
}

std::string programSummary(const MLModelManifest& manifest) {
    std::string text = "program(1.0)\n";
    for (const auto& function : manifest.functions)
        text += "func " + function.name + " kind=" + function.kind + "\n";
    return text;
}

void writeBundle(const std::filesystem::path& bundle, const std::filesystem::path& modelFile,
                 const std::string& modelText, const MLModelManifest& manifest) {
    files::createDirectories(bundle);
    copyModelFiles(modelFile.parent_path(), modelFile, bundle);
    files::writeAtomically(bundle / "coremldata.bin", modelText);
    // With this file beside "coremldata.bin", MLModel::load parses the JSON and checks its format
    // name to tell the bundle from an ML Program.
    files::writeAtomically(bundle / "model.mil", programSummary(manifest));
}

// A new folder name for a compiled bundle of the package, in the temporary folder.
std::filesystem::path temporaryBundle(const std::filesystem::path& package) {
    // "Net.mlpackage" becomes "Net-UUID.mlmodelc"; the random part keeps repeated compiles of one
    // package apart.
    return paths::temporaryDirectory() / (package.stem().string() + "-" + Uuid::random().string() + ".mlmodelc");
}

// Writes a compiled bundle; a failed write leaves no folder behind. A format's own errors
// describe the package and pass unchanged; other failures are reported as a failed write.
template <class Write>
std::filesystem::path writingBundle(const std::filesystem::path& package, bool formatErrors, Write write) {
    const auto bundle = temporaryBundle(package);
    std::error_code error;
    try {
        write(bundle);
    } catch (const PlatformError& cause) {
        // The error_code form keeps a failed removal from replacing the error being reported.
        std::filesystem::remove_all(bundle, error);
        if (formatErrors) throw;
        fail("Could not write the compiled model " + bundle.string() + ": " + cause.what(), bundle);
    } catch (const std::exception& cause) {
        std::filesystem::remove_all(bundle, error);
        fail("Could not write the compiled model " + bundle.string() + ": " + cause.what(), bundle);
    }
    return bundle;
}

std::filesystem::path compileJsonPackage(const std::filesystem::path& package, const Json& packageManifest) {
    const auto modelFile = rootModelFile(package, packageManifest);
    const auto modelText = bundlefiles::readLimited(modelFile, MLModelManifest::maximumManifestBytes);
    const auto manifest = MLModelManifest::parse(modelText, modelFile.string());

    const MLModelConfiguration configuration;
    // Every function is checked before the bundle folder is made, so an unknown kind or refused
    // parameters leave nothing to clean up.
    for (const auto& function : manifest.functions) {
        const auto kind = MLModelKindRegistry::shared().kind(function.kind);
        if (!kind) fail("The model package names the unknown kind " + function.kind + ".", package);
        const auto description = manifest.description(function);
        kind->checkCompilation(MLKindContext(modelFile.parent_path(), function.kind, function.name, description,
                                             function.parameters, configuration));
    }
    return writingBundle(package, false, [&](const std::filesystem::path& bundle) {
        writeBundle(bundle, modelFile, modelText, manifest);
    });
}

} // namespace

std::filesystem::path MLModel::compileModel(const std::filesystem::path& packageURL) {
    std::error_code error;
    if (packageURL.extension() != ".mlpackage" || !std::filesystem::is_directory(packageURL, error)) {
        fail("There is no model package at " + packageURL.string() + ".", packageURL);
    }
    refuseLinks(packageURL);
    const auto manifest = packageManifest(packageURL);
    // A "format" key marks our own manifest and wins over the registered formats.
    if (manifest.is_object() && manifest.contains("format")) return compileJsonPackage(packageURL, manifest);
    // The first format that recognizes the package decides the result; if it throws, no later one
    // is tried.
    for (const auto& format : MLModelKindRegistry::shared().bundleFormats()) {
        if (!format->recognizesPackage(packageURL)) continue;
        return writingBundle(packageURL, true,
                             [&](const std::filesystem::path& bundle) { format->compilePackage(packageURL, bundle); });
    }
    if (manifest.is_object() && manifest.contains("rootModelIdentifier")) {
        fail("The model package " + packageURL.string() +
                 " holds an ML Program (Manifest.json names a root model), and no runtime for ML Programs is "
                 "registered.",
             packageURL);
    }
    // No "format" key exists at this point, so this call ends in the error that names the missing
    // key.
    return compileJsonPackage(packageURL, manifest);
}

} // namespace platform::coreml
