#pragma once

#include "Norvox/Hub/ModelSetLoadOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

// Fills the StyleTTS2 cache from the model hub: the eight default bundles, the token-axis bucket
// bundles on demand, and the English front end's files (the neural G2P model and the lexicon
// cache, shared with the other engines that use this front end). A base directory given by the
// caller stands for the cache root, the speech-synthesis cache + "Models". Files present are
// accepted as they are. The options carry each download's progress, cancellation and file system. Stateless; calls may
// run at once (atomic writes: the last one wins).
namespace norvox::StyleTTS2ResourceDownloader {

// The cache root: the speech-synthesis cache + "Models", made when missing.
std::filesystem::path modelsRoot(platform::files::FileSystem& files);

// base/"styletts2", downloaded unless every default bundle is there. A hub failure is
// StyleTTS2Error::downloadFailed with its description.
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const ModelSetLoadOptions& options = {});

// The two bundles of bucket `t` (64, 128 or 256; else noBucketAvailable(t)) in `repoDirectory`,
// fetched when one is missing (without progress reports); a hub failure is
// downloadFailed("bucket T=<t> — ...").
void ensureBucket(std::int64_t t, const std::filesystem::path& repoDirectory, const ModelSetLoadOptions& options = {});

// The neural G2P files in base/"kokoro"; a hub failure is downloadFailed("kokoro G2P assets: ...").
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const ModelSetLoadOptions& options = {});

// The folder holding "us_lexicon_cache.json": cache root/"kokoro", whatever base the other calls
// were given, in the options' hub. A missing file is fetched from the Kokoro repository root
// through that hub; any failure, its offline switch included (which sends nothing), is
// downloadFailed("us_lexicon_cache.json: ..."). Folder creation errors pass through.
std::filesystem::path ensureLexiconCache(const ModelSetLoadOptions& options = {});

} // namespace norvox::StyleTTS2ResourceDownloader
