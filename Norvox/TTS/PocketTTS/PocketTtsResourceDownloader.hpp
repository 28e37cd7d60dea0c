#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/PocketTtsModelPlacement.hpp"
#include "Norvox/Hub/PocketTtsPrecision.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace norvox {

// Puts a PocketTTS language pack, its voices and the voice-cloning assets into the local cache.
// The pack files, the side files it back-fills into older caches, the voices and the Mimi encoders
// for voice cloning. Stateless; calls may run concurrently (atomic writes make the last writer win).
namespace PocketTtsResourceDownloader {

// Whether the pack file at repository path `path` is left out of a download: ".DS_Store",
// "verify.wav", packages (".mlpackage"), files of a bundle (".mlmodelc") not in `required`, and
// anything under a "constants" folder. Everything in "constants_bin" and in required bundles is
// fetched.
bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required);

// The repository folder: `directory` (else the speech-synthesis cache root, made through `files`)
// + "Models/pocket-tts".
std::filesystem::path repositoryDirectory(platform::files::FileSystem& files,
                                          const std::optional<std::filesystem::path>& directory);

// Makes the pack of `language` complete for `precision` and `placement` and gives its folder
// (repository folder + "v2.1/<language>"). A cached pack loses the other precision's flow-LM
// bundle and gets the missing side files (bos_before_voice.bin; for 24-layer packs also the
// speaker projection weight and the encoder reprojection matrix), whose failures are only
// logged. A missing pack is one hub download of its folder, skipping what the placement does not
// use; hub errors pass through, and an `aneState` pack without pocket_state.mlmodelc is
// PocketTTSError::modelNotFound.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const ProgressHandler& progressHandler = {},
                                   const ModelHub& hub = ModelHub::standard(),
                                   const platform::CancellationToken& token = platform::CancellationToken::none());

// The shared Mimi encoder bundle (repository folder + "mimi_encoderv2.mlmodelc"), downloaded
// when missing; hub errors pass through, and a download that leaves no bundle is
// PocketTTSError::downloadFailed.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory,
                                        const ModelHub& hub = ModelHub::standard(),
                                        const platform::CancellationToken& token = platform::CancellationToken::none());

// The pack's own Mimi encoder ("v2.1/<language>/mimi_encoderv3.mlmodelc"), downloaded when
// incomplete and once more after clearing it when still incomplete. Nothing (with a warning) when
// it cannot be had, so the caller falls back to the shared encoder; only a cancellation is thrown.
std::optional<std::filesystem::path>
ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                      const ModelHub& hub = ModelHub::standard(),
                      const platform::CancellationToken& token = platform::CancellationToken::none());

// The voice `voice` of the pack in `languageRoot`: "constants_bin/" + its letters, digits and "_"
// + ".safetensors", fetched from the pack's folder on the hub when missing. A name without such
// characters is PocketTTSError::processingFailed before any disk or network access; a missing
// voice while the hub is offline is DownloadError::networkDisabled, without traffic; fetch, write
// and load errors pass through.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot, const ModelHub& hub = ModelHub::standard(),
                               const platform::CancellationToken& token = platform::CancellationToken::none());

} // namespace PocketTtsResourceDownloader
} // namespace norvox
