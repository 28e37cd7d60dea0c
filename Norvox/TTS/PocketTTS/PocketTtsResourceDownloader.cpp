#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "platform/core/Files.hpp"
#include "platform/net/Url.hpp"

#include <algorithm>
#include <vector>

namespace norvox::PocketTtsResourceDownloader {
namespace {

constexpr std::string_view packVersionFolder = "v2.1/";

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// The non-empty components of a "/"-separated path.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required) {
    const auto parts = components(path);
    const std::string_view last = parts.empty() ? std::string_view{} : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    for (const auto part : parts) {
        if (part.ends_with(".mlmodelc")) {
            if (!required.contains(std::string(part))) return true;
            break;
        }
    }
    for (const auto part : parts) {
        if (part == "constants") return true;
    }
    return false;
}

std::string remoteAddress(std::string_view path) {
    return ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(remotePath(Repo::pocketTts)) + "/resolve/main/" +
           platform::net::percentEncodePath(path);
}

PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot, platform::files::FileSystem& files,
                               const platform::CancellationToken& token) {
    const std::string name = PocketTtsConstantsLoader::keptVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string fileName = name + ".safetensors";
    const auto local = languageRoot / "constants_bin" / fileName;
    if (!platform::files::exists(files, local)) {
        const std::string pack(rawValue(language));
        // The offline switch promises no traffic: refuse as the hub does, before any request.
        if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("PocketTTS voice " + name);
        const auto address = remoteAddress(std::string(packVersionFolder) + pack + "/constants_bin/" + fileName);
        const auto url = platform::net::Url::parse(address);
        if (!url) throw ModelRegistry::Error::invalidURL(address);
        logger().info("Downloading voice '" + name + "' for " + pack + " from HuggingFace (" + fileName + ")...");
        const auto bytes = AssetDownloader::fetchData(*url, name + " voice prompt (" + pack + ")", ModelHub::session(),
                                                      logger(), token);
        platform::files::writeAtomically(files, local, std::as_bytes(std::span(bytes)));
        logger().info("Downloaded voice '" + name + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
    }
    return PocketTtsConstantsLoader::loadVoice(files, voice, languageRoot);
}

} // namespace norvox::PocketTtsResourceDownloader
