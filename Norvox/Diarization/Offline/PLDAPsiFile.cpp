/*
 * Finds a JSON parameter file below a directory and turns its Base64 member into a vector of
 * doubles; `load` picks the file and hands its text to `decode`, which can also be used alone.
 */
#include "Norvox/Diarization/Offline/PLDAPsiFile.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "platform/core/Base64.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <cstring>

namespace norvox {

std::vector<double> PLDAPsiFile::load(const std::filesystem::path& directory, platform::files::FileSystem& files) {
    for (const char* folder :
         {"", "speaker-diarization", "speaker-diarization-coreml", "speaker-diarization-offline"}) {
        // The empty first name stands for the directory itself.
        const auto candidate = (*folder ? directory / folder : directory) / fileName;
        // The first existing entry decides: if it cannot be read or decoded, the error goes to the
        // caller and later folders are not tried.
        if (files.status(candidate, platform::files::FollowLinks::no))
            return decode(platform::files::readText(files, candidate));
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

std::vector<double> PLDAPsiFile::decode(std::string_view json) {
    const auto document = platform::Json::parse(json); // a syntax error is the parser's own
    const auto* text = document.is_object() ? &document : nullptr;
    for (const char* member : {"tensors", "psi", "data_base64"}) {
        // Once a level is missing or is no object, the pointer stays null through the remaining
        // names, so one check after the loop covers all cases.
        text = text && text->is_object() && text->contains(member) ? &(*text)[member] : nullptr;
    }
    if (!text || !text->is_string())
        throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    const auto bytes = platform::Base64::decode(text->get_ref<const std::string&>());
    if (bytes.size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    // Whole floats only: 10 bytes give 2 values.
    std::vector<double> psi(bytes.size() / 4);
    for (std::size_t i = 0; i < psi.size(); ++i) {
        // Built by shifts, so the result does not depend on the host's byte order: bytes 00 00 80
        // 3F give 0x3F800000, which is 1.0.
        const std::uint32_t bits =
            static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        psi[i] = value;
    }
    return psi;
}

} // namespace norvox
