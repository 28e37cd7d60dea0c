/*
 * Maps language codes to their positions in one fixed table, which both functions read; the
 * position serves as the id.
 */
#include "platform/whisper/WhisperLanguages.hpp"

#include <algorithm>
#include <array>

namespace platform::whisper {
namespace {

// The index is the id, so inserting or reordering entries changes the ids after that point: "en"
// is 0, "zh" 1 and "yue" 99.
constexpr std::array<std::string_view, 100> codes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

} // namespace

std::span<const std::string_view> whisperLanguageCodes() { return codes; }

int whisperLanguageId(std::string_view code) {
    // The comparison is exact and case-sensitive, so "EN" gives -1 just as an unknown code does.
    const auto found = std::find(codes.begin(), codes.end(), code);
    return found == codes.end() ? -1 : static_cast<int>(found - codes.begin());
}

} // namespace platform::whisper
