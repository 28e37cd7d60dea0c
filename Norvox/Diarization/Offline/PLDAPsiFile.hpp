#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace norvox {

// The PLDA parameter file of the whole-file diarizer, "plda-parameters.json": its member
// tensors.psi.data_base64 holds the psi variances as little-endian float32. Stateless.
struct PLDAPsiFile {
    static constexpr std::string_view fileName = "plda-parameters.json";

    // psi from the first file found at `directory`/, then in its "speaker-diarization",
    // "speaker-diarization-coreml" and "speaker-diarization-offline" folders. Throws
    // OfflineDiarizationError(processingFailed) "PLDA parameters file not found in <directory>"
    // and the errors of decode(); read errors pass through.
    static std::vector<double> load(const std::filesystem::path& directory, platform::files::FileSystem& files);
    // The floats of the document, widened (trailing bytes short of a float are ignored). Text that
    // is not JSON throws the JSON parser's error unchanged; otherwise OfflineDiarizationError
    // (processingFailed): "Failed to decode PLDA psi parameters" for a document that lacks the
    // string member, "PLDA psi tensor is empty" for fewer than four bytes.
    static std::vector<double> decode(std::string_view json);
};

} // namespace norvox
