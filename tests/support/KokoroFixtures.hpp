#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Kokoro files in their real formats: voice packs (raw little-endian floats and the published
// JSON form) and "vocab.json". Written independently of the code that reads them.
namespace testsupport::kokoro {

// How a voice pack deviates from a good one.
struct VoicePackOptions {
    float offset = 0;      // value i of the pack is i + offset (exact for every i)
    bool rowShort = false; // the last row lacks its last value (JSON: 255 numbers; raw: 4 bytes short)
    std::size_t rows = 510; // JSON form only: rows written, "1" ... rows (fewer make a small, incomplete pack)
    bool oneNaN = false;   // value 1000 is NaN (raw form only: JSON has no NaN)
};

// The 130,560 values of a pack: 510 rows of 256.
std::vector<float> voicePackValues(const VoicePackOptions& options = {});
// The raw form: 522,240 bytes for a good pack.
std::vector<std::byte> voicePackRaw(const VoicePackOptions& options = {});
// The JSON form: members "1" ... "510", each an array of the row's numbers.
std::string voicePackJson(const VoicePackOptions& options = {});
void writeVoicePack(const std::filesystem::path& path, const VoicePackOptions& options = {});
void writeVoicePackJson(const std::filesystem::path& path, const VoicePackOptions& options = {});

// A small phoneme vocabulary: "a" 1 ... "z" 26, " " 27, "." 28, "ə" 29, "ˈ" 30.
std::vector<std::pair<std::string, int>> vocabEntries();
// A "vocab.json" object of the entries.
std::string vocabJson(const std::vector<std::pair<std::string, int>>& entries = vocabEntries());
void writeVocab(const std::filesystem::path& path,
                const std::vector<std::pair<std::string, int>>& entries = vocabEntries());

// A "native-source.json" of the v3 harmonic source: weight h - 1 is 0.1 × h, bias 0.05, and
// the bases a 20-point DFT (real cos(2π b j / 20), imaginary -sin(...)) for bins 0 ... 10.
struct NativeSourceOptions {
    int weightCount = 9;   // values of "linear_weights"
    int basisCount = 220;  // values of "real_basis" (and of "imag_basis")
    bool hugeBias = false; // "linear_bias" beyond the float range, read as a non-finite value
};
std::vector<float> nativeSourceWeights();
std::vector<float> nativeSourceRealBasis();
std::vector<float> nativeSourceImagBasis();
std::string nativeSourceJson(const NativeSourceOptions& options = {});

// A stage bundle folder/<name> ("KokoroAlbert.mlmodelc", ...) whose "model.mil" holds the
// flexible-shape marker or not; `version` tells copies apart.
void writeStageBundle(const std::filesystem::path& folder, const std::string& name, bool marked,
                      const std::string& version = "1");
// A Kokoro model repository as the hub serves it ("Norvale/kokoro-82m-coreml"): "ANE" with the
// seven stage bundles (marked unless named in `unmarked`), "vocab.json" and "af_heart.bin".
void writeKokoroRepository(const std::filesystem::path& root, const std::set<std::string>& unmarked = {},
                           const std::string& version = "1");

} // namespace testsupport::kokoro
