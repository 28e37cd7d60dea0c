/*
 * Builds the rules that decide which entries of a remote tree a listing takes, and works out which
 * remote files belong to an older local cache. A rule receives a path and whether it is a
 * directory. Rules meant for nested files must also accept the directories above them, while the
 * two root rules refuse directories and so match files only. The rules own copies of their
 * arguments and can outlive the call that made them.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/ModelCache.hpp"

#include <algorithm>

namespace norvox {
namespace {

// True for a bundle folder and for everything inside one, such as "v2/A.mlmodelc" and
// "v2/A.mlmodelc/model.mil".
bool isBundlePath(const std::string& path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
           path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
}

bool insideAPattern(const std::string& path, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return path.starts_with(p); });
}

// True for a folder above a pattern and for the pattern's own folder: both "v2" and
// "v2/A.mlmodelc" lead to "v2/A.mlmodelc/".
bool leadsToAPattern(const std::string& path, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.starts_with(path + "/"); });
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                const std::vector<std::string>& patterns) {
    return [subPath, patterns](const std::string& p, bool isDirectory) {
        // No patterns means no narrowing: everything is taken, or everything below the subfolder
        // if there is one.
        const bool any = patterns.empty();
        if (!isDirectory) {
            if (!subPath) {
                // A required plain file such as "vocab.bin" has the pattern "vocab.bin/", which
                // its own path does not start with, so the path is also compared with a slash
                // added.
                return any || insideAPattern(p, patterns) ||
                       std::find(patterns.begin(), patterns.end(), p + "/") != patterns.end() || p.ends_with(".json") ||
                       p.ends_with(".txt");
            }
            if (!p.starts_with(*subPath + "/")) return false;
            // Inside a bundle the file endings do not count. Otherwise the .json files of bundles
            // nobody asked for would be taken.
            if (isBundlePath(p)) return any || insideAPattern(p, patterns);
            return any || insideAPattern(p, patterns) || p.ends_with(".json") || p.ends_with(".model") ||
                   p.ends_with(".bin");
        }
        if (!subPath) return any || insideAPattern(p, patterns) || leadsToAPattern(p, patterns);
        // Unwanted bundle folders are refused as a whole: with the pattern "v2/A.mlmodelc/", the
        // folder "v2/B.mlmodelc" is not accepted. Other folders below the subfolder are, since
        // they may hold the side files allowed above.
        if (isBundlePath(p) && !any) return insideAPattern(p + "/", patterns) || leadsToAPattern(p, patterns);
        return p == *subPath || p.starts_with(*subPath + "/") || insideAPattern(p, patterns) ||
               leadsToAPattern(p, patterns);
    };
}

// An empty function skips nothing. The callback sees directories as well as files and is not told
// which it has been given.
HFTreeLister::Include ModelHub::skipRule(std::function<bool(const std::string&)> shouldSkip) {
    return [shouldSkip = std::move(shouldSkip)](const std::string& p, bool) { return !shouldSkip || !shouldSkip(p); };
}

HFTreeLister::Include ModelHub::rootNameRule(std::set<std::string> names) {
    return [names = std::move(names)](const std::string& p, bool isDirectory) {
        return !isDirectory && names.contains(lastComponent(p));
    };
}

HFTreeLister::Include ModelHub::legacyRule(std::optional<std::string> subPath, std::set<std::string> bundles,
                                           std::set<std::string> files) {
    return [subPath = std::move(subPath), bundles = std::move(bundles), files = std::move(files)](const std::string& p,
                                                                                                  bool isDirectory) {
        // The old cache's names are relative to the subfolder, so the remote path is made relative
        // before comparing.
        auto r = ModelCache::relativePath(p, subPath);
        // An empty bundle name stands for the whole folder and matches every path.
        bool inBundle = std::any_of(bundles.begin(), bundles.end(),
                                    [&](const auto& b) { return b.empty() || r == b || r.starts_with(b + "/"); });
        if (inBundle || files.contains(r)) return true;
        if (!isDirectory) return false;
        // A directory above a wanted item is accepted too: for the bundle "a/B.mlmodelc" that is
        // "a".
        auto leads = [&](const auto& item) { return item.starts_with(r + "/"); };
        return std::any_of(bundles.begin(), bundles.end(), leads) || std::any_of(files.begin(), files.end(), leads);
    };
}

HFTreeLister::Include ModelHub::rootFileRule(std::set<std::string> paths) {
    return [paths = std::move(paths)](const std::string& p, bool isDirectory) {
        return !isDirectory && paths.contains(p);
    };
}

// For the target "v2/A.mlmodelc" this takes the target, all below it and the directory "v2", but
// not "v2/A.mlmodelc2", because the slash is part of the comparison.
HFTreeLister::Include ModelHub::requiredFilesRule(std::set<std::string> targets) {
    return [targets = std::move(targets)](const std::string& p, bool isDirectory) {
        return std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
            return p == t || p.starts_with(t + "/") || (isDirectory && t.starts_with(p + "/"));
        });
    };
}

std::vector<RemoteFile> ModelHub::filesForLegacyAdoption(const ModelHub& hub, const std::vector<RemoteFile>& files,
                                                         const std::filesystem::path& folder, Repo repo,
                                                         const std::string& revision,
                                                         const std::optional<std::string>& subPath,
                                                         bool includeRepoRootFiles, const HFTreeLister::Fetch& fetch) {
    auto contents = ModelCache(hub.fileSystem()).legacyCacheContents(folder, revision);
    // Without an older cache to take over, the listing is returned as it is and no further request
    // is made.
    if (!contents) return files;
    auto legacy = HFTreeLister::listTree(hub.registry(), remotePath(repo), revision, subPath.value_or(""),
                                         legacyRule(subPath, contents->bundles, contents->files), fetch);
    std::set<std::string> covered;
    for (const auto& file : files)
        covered.insert(ModelCache::relativePath(file.path, subPath));
    for (const auto& file : legacy)
        covered.insert(ModelCache::relativePath(file.path, subPath));
    // Collects top-level files of the old cache that neither listing accounts for. In a repository
    // with a subfolder they may have come from the root, so the root is searched for them by exact
    // path.
    std::set<std::string> rootExtras;
    for (const auto& file : contents->files) {
        if (file.find('/') == std::string::npos && !covered.contains(file)) rootExtras.insert(file);
    }
    if (includeRepoRootFiles && subPath && !rootExtras.empty()) {
        auto root =
            HFTreeLister::listTree(hub.registry(), remotePath(repo), revision, "", rootFileRule(rootExtras), fetch);
        legacy.insert(legacy.end(), root.begin(), root.end());
    }
    auto result = files;
    std::set<std::string> paths;
    for (const auto& file : files)
        paths.insert(file.path);
    for (const auto& file : legacy) {
        // insert reports true only for a new path, so each added path appears once and the
        // caller's own entries come first and take precedence.
        if (paths.insert(file.path).second) result.push_back(file);
    }
    return result;
}

} // namespace norvox
