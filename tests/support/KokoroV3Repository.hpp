#pragma once

#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A small Kokoro "ANE-v3" asset set in the repository layout, for the installer's tests: the
// language's "ANE-v3[/<code>]/manifest.json" with its listed files in one folder (served at the
// v3 revision) and, in another (served at the base revision), the seven base packages with a
// distracting eighth, "ANE/vocab.json" and the voices. Gives the digests a test installs as pins.
namespace testsupport::kokoro {

struct V3RepositoryPins {
    std::string manifestSha256;   // of the manifest as written
    std::uint64_t vocabBytes = 0; // "ANE/vocab.json"
    std::string vocabSha256;
};

struct V3RepositoryOptions {
    std::string language = "en";    // "en", "zh" or "ja"
    std::string baseRevision;       // the manifest's "base"."revision"
    std::size_t weightBytes = 2048; // size of each base "weight.bin" (large-file entries from 1024)
    // Applied to the manifest before it is written (drop, add or change entries).
    std::function<void(platform::Json& manifest)> editManifest;
};

// The manifest lists, under "fast/" and "decoder/", the five required packages (a "Manifest.json"
// and a "Data/com.apple.CoreML/model.mlmodel" each), "fast/native-source.json", a top-level
// "extra.bin", and the ignored "decoder/notes.txt" and "voices/x.bin".
V3RepositoryPins writeKokoroV3Repository(const std::filesystem::path& v3Root, const std::filesystem::path& baseRoot,
                                         const V3RepositoryOptions& options);

// Writes folder/manifest.json of the language ("en", "zh" or "ja"): the base repository at
// `baseRevision` with its base directory and the seven base model names, and `files` (paths
// under folder) with the sizes and SHA-256 digests they have on disk; `edit` changes it first.
// Gives the manifest's digest.
std::string writeV3Manifest(const std::filesystem::path& folder, const std::string& language,
                            const std::string& baseRevision, const std::vector<std::string>& files,
                            const std::function<void(platform::Json& manifest)>& edit = {});

// The lower-case hex SHA-256 of a file.
std::string sha256OfFile(const std::filesystem::path& path);

} // namespace testsupport::kokoro
