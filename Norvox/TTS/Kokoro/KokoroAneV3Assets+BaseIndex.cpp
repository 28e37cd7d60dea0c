/*
 * Settles which base package files are needed and puts them on disk. baseIndex takes the listing
 * from the cached index or, when that cannot be read, from the repository, keeps the files of the
 * needed packages, checks that they are complete and stores the filtered list. placeBaseFiles then
 * walks such a list and downloads each file whose local copy is missing or does not match. Listing
 * and downloads use the same pinned base revision.
 */
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"

#include <algorithm>
#include <set>

namespace norvox::KokoroAneV3Assets {
namespace {

constexpr std::string_view indexFile = "base-index-v3.json";

// The closing slash of the prefix matters: without it a folder whose name merely begins the same
// way would match too.
struct Package {
    std::string prefix; // base directory + "/" + name + "." + extension + "/"
    bool compiled;      // ".mlmodelc" rather than ".mlpackage"
};

std::vector<Package> packages(const Manifest& manifest) {
    std::vector<Package> result;
    for (auto name : manifest.base.models) {
        // The manifest names these two without the suffix: under "ANE", "KokoroTail" becomes
        // "ANE/KokoroTail_v2.mlmodelc/", while "KokoroAlbert" becomes
        // "ANE/KokoroAlbert.mlpackage/".
        if (name == "KokoroProsody" || name == "KokoroTail") name += "_v2";
        // The noise package is compiled only under "ANE-zh"; under "ANE" its prefix is
        // "ANE/KokoroNoise_v2.mlpackage/".
        const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                              (manifest.base.directory == "ANE-zh" && name == "KokoroNoise_v2");
        result.push_back({manifest.base.directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/"), compiled});
    }
    return result;
}

std::span<const std::string_view> requiredMembers(bool compiled) {
    // Static, because the returned span points into these arrays after the function has ended.
    static constexpr std::string_view source[] = {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                  "Data/com.apple.CoreML/weights/weight.bin"};
    static constexpr std::string_view compiledMembers[] = {"coremldata.bin", "model.mil", "weights/weight.bin"};
    if (compiled) return compiledMembers;
    return source;
}

std::optional<std::vector<TreeFile>> cachedIndex(platform::files::FileSystem& files,
                                                 const std::filesystem::path& root) {
    // A missing file and one that does not decode both give nullopt, which makes baseIndex ask the
    // repository instead of failing.
    try {
        return decodeTreeFiles(platform::files::readText(files, root / indexFile));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every page of the recursive listing of the base directory at the base revision. Next-page
// links must stay in the API path of the repository the first page went to (after overrides).
std::vector<TreeFile> listBaseDirectory(const ModelHub& hub, const Manifest& manifest,
                                        const platform::CancellationToken& token) {
    const auto& registry = hub.registry();
    const auto first = registry.apiModels(repository, "tree/" + pins().baseRevision + "/" + manifest.base.directory +
                                                          "?recursive=true&limit=1000");
    // The closing slash keeps out a repository whose name merely starts with this one's.
    const auto allowed = registry.baseURL() + "/api/models/" + registry.mapRepoPath(repository) + "/";
    std::set<std::string> requested;
    std::vector<TreeFile> entries;
    std::optional<platform::net::Url> page = first;
    while (page) {
        // A page seen before means the links run in a circle, and the loop would not end.
        if (!requested.insert(page->absoluteString()).second)
            throw KokoroAneError::downloadFailed("Repeated asset listing page");
        const auto result = hub.fetchAuthorized(*page, token);
        if (result.response.statusCode() != 200)
            throw KokoroAneError::downloadFailed("Unable to list pinned base packages");
        auto listed =
            decodeTreeFiles(std::string_view(reinterpret_cast<const char*>(result.body.data()), result.body.size()));
        entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        page = HFClient::nextPageURL(result.response);
        // The next address comes from the server's response, so it is checked before the next
        // round sends an authorized request to it.
        if (page && !page->absoluteString().starts_with(allowed))
            throw KokoroAneError::downloadFailed("Invalid pagination URL");
    }
    return entries;
}

} // namespace

std::vector<TreeFile> baseIndex(const ModelHub& hub, const Manifest& manifest, const std::filesystem::path& root,
                                const platform::CancellationToken& token) {
    auto candidates = cachedIndex(hub.fileSystem(), root);
    if (!candidates) candidates = listBaseDirectory(hub, manifest, token);
    const auto prefixes = packages(manifest);
    std::vector<TreeFile> kept;
    for (auto& entry : *candidates) {
        const bool inPackage = std::any_of(prefixes.begin(), prefixes.end(), [&](const Package& package) {
            return entry.path.starts_with(package.prefix);
        });
        // Folder entries and files of other packages are dropped. Moving the entry out is fine, as
        // the candidates are not read again.
        if (entry.type == "file" && inPackage) kept.push_back(std::move(entry));
    }
    // These paths later become local file paths, so they are checked before the index is stored or
    // a file is placed.
    for (const auto& entry : kept)
        validatePath(entry.path);
    for (const auto& package : prefixes) {
        for (const auto member : requiredMembers(package.compiled)) {
            const auto path = package.prefix + std::string(member);
            if (std::none_of(kept.begin(), kept.end(), [&](const TreeFile& entry) { return entry.path == path; }))
                throw KokoroAneError::downloadFailed("Pinned base packages are incomplete");
        }
    }
    // Reached only when every package has its required members, so an incomplete list is never
    // stored. A list that came from the cache is written again as well.
    platform::files::writeAtomically(hub.fileSystem(), root / indexFile, encodeTreeFiles(kept));
    return kept;
}

void placeBaseFiles(const ModelHub& hub, const Manifest& manifest, const std::vector<TreeFile>& files,
                    const std::filesystem::path& root, const platform::CancellationToken& token) {
    const auto revision = pins().baseRevision;
    // The length of the directory name and its slash: for "ANE" it is 4, so
    // "ANE/KokoroTail_v2.mlmodelc/model.mil" goes to "base/KokoroTail_v2.mlmodelc/model.mil". The
    // files must come from baseIndex with the same manifest, so that each path has this beginning.
    const auto cut = manifest.base.directory.size() + 1;
    for (const auto& file : files) {
        token.throwIfCancelled();
        const auto local = root / "base" / file.path.substr(cut);
        // Matching files are skipped, so a run that was broken off continues where it stopped.
        if (const auto mapped = readInstalled(local); mapped && matches(mapped->bytes(), file)) continue;
        const auto downloaded = fetch(hub, file.path, revision, token);
        if (!matches(std::as_bytes(std::span(downloaded)), file))
            throw KokoroAneError::downloadFailed("Checksum mismatch: " + file.path);
        install(hub.fileSystem(), local, downloaded);
    }
}

} // namespace norvox::KokoroAneV3Assets
