/*
 * Works out where Kokoro files lie on disk and on the hub, and gets the stage models and the voice
 * packs. ensureModels repairs what is there before it downloads. ensureVoicePack tries the local
 * file, then the raw pack on the hub, then for some variants a JSON pack that it converts and
 * stores in raw form. In that chain fetched turns a failed request into an empty result, so the
 * next source can be tried, and a voice that no source gives ends in voiceNotFound.
 */
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloaderLogger.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/net/Request.hpp"
#include "platform/net/Url.hpp"

namespace norvox::KokoroAneResourceDownloader {
namespace {

// The voice string without every character that is neither a letter, a number nor "_".
std::string voiceName(std::string_view voice) {
    // Characters are copied as their original bytes, because nextCodePoint moves offset past each
    // one. Dots, slashes and hyphens are dropped, so the result is a single path component:
    // "af-heart" gives "afheart" and "af_heart.bin" gives "af_heartbin".
    std::string name;
    std::size_t offset = 0;
    while (offset < voice.size()) {
        const auto start = offset;
        const auto scalar = platform::unicode::nextCodePoint(voice, offset);
        if (scalar == U'_' || platform::unicode::isLetter(scalar) || platform::unicode::isNumber(scalar))
            name.append(voice.substr(start, offset - start));
    }
    return name;
}

// The body of a 2xx answer, or nothing for any other outcome (an unparsable address, a failed
// request, another status); a cancellation is thrown.
std::optional<std::vector<std::uint8_t>> fetched(const ModelHub& hub, const std::string& address,
                                                 const platform::CancellationToken& token) {
    const auto url = platform::net::Url::parse(address);
    if (!url) return std::nullopt;
    try {
        auto result = hub.httpSession().data(platform::net::Request(*url), token);
        const auto status = result.response.statusCode();
        if (status < 200 || status > 299) return std::nullopt;
        return std::move(result.body);
    } catch (const std::exception&) {
        // A cancellation must not look like a miss, or ensureVoicePack would go on to the JSON
        // request or report an unknown voice.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        return std::nullopt;
    }
}

KokoroAneError voiceNotFound(std::string_view voice, KokoroAneVariant variant) {
    const auto known = knownVoices(variant);
    return KokoroAneError::voiceNotFound(std::string(voice), variant, {known.begin(), known.end()});
}

} // namespace

std::filesystem::path modelsFolder(const ModelHub& hub, const std::optional<std::filesystem::path>& directory) {
    if (directory) return *directory;
    return TtsCacheDirectory::ensure(hub.fileSystem()) / modelsSubdirectory;
}

std::string remoteAddress(const ModelHub& hub, std::string_view repoId, std::string_view path) {
    const auto& registry = hub.registry();
    return registry.baseURL() + "/" + registry.mapRepoPath(repoId) + "/resolve/main/" +
           platform::net::percentEncodePath(path);
}

std::filesystem::path repositoryDirectory(const ModelHub& hub, KokoroAneVariant variant,
                                          const std::optional<std::filesystem::path>& directory) {
    return modelsFolder(hub, directory) / folderName(repo(variant));
}

std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const KokoroAneModelCacheMigrationCoordinator& coordinator,
                                   const ProgressHandler& progressHandler, const platform::CancellationToken& token) {
    const auto& hub = coordinator.hub();
    const auto models = modelsFolder(hub, directory);
    const auto repository = repo(variant);
    auto folder = models / folderName(repository);
    // Comes before the ensure call, which goes by the presence of the required files and so would
    // not replace a legacy bundle that is in its place.
    coordinator.repairIfNeeded(repository, models, folder, progressHandler, token);
    const auto required = ModelNames::getRequiredModelNames(repository, std::nullopt);
    const std::string raw(rawValue(variant));
    return TtsModelFolder::ensure({.repo = repository,
                                   .variant = std::nullopt,
                                   .requiredFiles = {required.begin(), required.end()},
                                   .directory = models,
                                   .presentLine = "Kokoro models (" + raw + ") found in cache at ",
                                   .downloadingLine = "Downloading Kokoro models (" + raw + ") from the model hub"},
                                  {.progressHandler = progressHandler, .cancellation = token, .hub = &hub}, logger(),
                                  {});
}

std::filesystem::path ensureVoicePack(const ModelHub& hub, std::string_view voice,
                                      const std::filesystem::path& repoDirectory, KokoroAneVariant variant,
                                      const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    const auto name = voiceName(voice);
    if (name.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + std::string(voice));
    // Used both below repoDirectory and in the remote path, so the two layouts match: the name
    // "af" gives "voices/af.bin" with the subfolder and "af.bin" without.
    const auto relative = (useVoicesSubdir(variant) ? "voices/" : "") + name + ".bin";
    auto local = repoDirectory / relative;
    if (platform::files::exists(files, local)) return local;
    // The offline switch promises no traffic: a voice that is not here cannot be had.
    if (hub.isOffline()) throw voiceNotFound(voice, variant);
    platform::files::createDirectories(files, local.parent_path());
    const auto raw = std::string(rawValue(variant));
    logger().info("Downloading voice pack '" + name + "' (" + raw + ") from HuggingFace...");

    const auto repository = repo(variant);
    const auto binAddress =
        remoteAddress(hub, remotePath(repository), subPath(repository).value_or("") + "/" + relative);
    logger().debug("Fetching " + name + " voice pack from " + binAddress);
    // A 2xx answer of any other length, such as an error page, is not stored and counts as a miss.
    // Later calls accept the local file by existence alone, so a body of the wrong size must not
    // be written. The full 522,240 bytes are logged as 510 KB.
    if (const auto body = fetched(hub, binAddress, token); body && body->size() == KokoroAneVoicePack::byteCount) {
        platform::files::writeAtomically(files, local, std::as_bytes(std::span(*body)));
        logger().info("Downloaded voice pack '" + name + "' (" + std::to_string(body->size() / 1024) + " KB)");
        return local;
    }
    // Variants with a "voices" subfolder have no JSON form to fall back on, so the search ends
    // here. Past this line the pack lies directly in repoDirectory, though its JSON source is
    // under "voices/" on the hub.
    if (useVoicesSubdir(variant)) throw voiceNotFound(voice, variant);

    const auto jsonAddress = remoteAddress(hub, remotePath(repository), "voices/" + name + ".json");
    logger().debug("Fetching " + name + " voice pack (json) from " + jsonAddress);
    const auto json = fetched(hub, jsonAddress, token);
    if (!json) throw voiceNotFound(voice, variant);
    std::vector<std::byte> bytes;
    // Only the conversion is inside the try: bad JSON is reported as voiceNotFound, while a failed
    // write below keeps its own error.
    try {
        bytes = KokoroAneVoicePack::loadFromJSON(
                    std::string_view(reinterpret_cast<const char*>(json->data()), json->size()))
                    .binaryData();
    } catch (const std::exception&) {
        throw voiceNotFound(voice, variant);
    }
    // Stored in raw form under the ".bin" name, so the next call finds it at the first check and
    // neither fetches nor converts again.
    platform::files::writeAtomically(files, local, bytes);
    logger().info("Converted voice pack '" + name + "' from voices/" + name + ".json (" +
                  std::to_string(json->size() / 1024) + " KB → " + std::to_string(bytes.size() / 1024) + " KB)");
    return local;
}

} // namespace norvox::KokoroAneResourceDownloader
