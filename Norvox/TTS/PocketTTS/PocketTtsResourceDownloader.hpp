#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace norvox {

// Puts a PocketTTS language pack, its voices and the voice-cloning assets into the local cache.
// So far the rule that decides which listed files of a pack download are fetched, and the voices.
// Stateless; calls may run concurrently (atomic writes make the last writer win).
namespace PocketTtsResourceDownloader {

// Whether the pack file at repository path `path` is left out of a download: ".DS_Store",
// "verify.wav", packages (".mlpackage"), files of a bundle (".mlmodelc") not in `required`, and
// anything under a "constants" folder. Everything in "constants_bin" and in required bundles is
// fetched.
bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required);

// The address of the repository file at `path`: registry base + "/" + the mapped repository
// path + "/resolve/main/" + `path`, each path component percent-encoded.
std::string remoteAddress(std::string_view path);

// The voice `voice` of the pack in `languageRoot`: "constants_bin/" + its letters, digits and "_"
// + ".safetensors", fetched from the pack's folder on the hub when missing. A name without such
// characters is PocketTTSError::processingFailed before any disk or network access; a missing
// voice while the hub is offline is DownloadError::networkDisabled, without traffic; fetch, write
// and load errors pass through.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot,
                               platform::files::FileSystem& files = platform::files::FileSystem::standard(),
                               const platform::CancellationToken& token = platform::CancellationToken::none());

} // namespace PocketTtsResourceDownloader
} // namespace norvox
