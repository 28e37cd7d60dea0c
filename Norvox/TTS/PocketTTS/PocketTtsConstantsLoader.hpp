#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/LocalizedError.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Reads the non-model files of a PocketTTS language pack (its "constants_bin" folder): the
// raw float constants, the tokenizer and the .safetensors voice snapshots. Every length and offset of a file is checked
// before a byte of it is read. Stateless; thread-safe.
namespace PocketTtsConstantsLoader {

// Why a pack file could not be used.
class LoadError : public platform::LocalizedError {
public:
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string what) { return {Case::fileNotFound, std::move(what), 0, 0}; }
    static LoadError invalidSize(std::string what, std::int64_t expected, std::int64_t actual) {
        return {Case::invalidSize, std::move(what), expected, actual};
    }
    static LoadError malformed(std::string message) { return {Case::malformed, std::move(message), 0, 0}; }
    static LoadError tokenizerLoadFailed(std::string description) {
        return {Case::tokenizerLoadFailed, std::move(description), 0, 0};
    }

    Case errorCase() const { return case_; }
    // The label or message the case carries.
    const std::string& text() const { return text_; }
    // For invalidSize: the size wanted and the size found.
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

private:
    LoadError(Case errorCase, std::string text, std::int64_t expected, std::int64_t actual);

    Case case_;
    std::string text_;
    std::int64_t expected_;
    std::int64_t actual_;
};

// One tensor of a .safetensors file, its span checked to lie inside the data area.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0; // absolute offset of the first byte in the file
    std::int64_t byteCount = 0;
};

// The constants of the pack in `packFolder`. Throws LoadError; file-system errors pass through.
PocketTtsConstantsBundle load(platform::files::FileSystem& files, const std::filesystem::path& packFolder);

// The file stem of voice `name`: its letters, digits and "_" in order (Unicode letters kept).
std::string keptVoiceName(const std::string& name);

// The shipped voice `name` of the pack: only its letters, digits and "_" are kept, so a name
// cannot leave the folder. Throws LoadError; file-system errors pass through.
PocketTtsVoiceData loadVoice(platform::files::FileSystem& files, const std::string& name,
                             const std::filesystem::path& packFolder);

// The tensors of a .safetensors file by name; messages start with `fileLabel`.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::span<const std::uint8_t> bytes,
                                                          const std::string& fileLabel);

// The key-value cache snapshot of a voice file's bytes; messages start with `voiceName`.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::uint8_t> bytes, const std::string& voiceName);

} // namespace PocketTtsConstantsLoader
} // namespace norvox
