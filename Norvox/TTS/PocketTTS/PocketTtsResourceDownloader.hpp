#pragma once

#include <set>
#include <string>
#include <string_view>

namespace norvox {

// Puts a PocketTTS language pack, its voices and the voice-cloning assets into the local cache.
// So far the rule that decides which listed files of a pack download are fetched. Stateless;
// thread-safe.
namespace PocketTtsResourceDownloader {

// Whether the pack file at repository path `path` is left out of a download: ".DS_Store",
// "verify.wav", packages (".mlpackage"), files of a bundle (".mlmodelc") not in `required`, and
// anything under a "constants" folder. Everything in "constants_bin" and in required bundles is
// fetched.
bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required);

} // namespace PocketTtsResourceDownloader
} // namespace norvox
