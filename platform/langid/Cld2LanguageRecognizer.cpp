/*
 * Asks CLD2 for the main language of a text and returns its code, after replacing withdrawn codes
 * from a small table. The detector's ranking, percentages and reliability flag are received but
 * not used.
 */
#include "platform/langid/Cld2LanguageRecognizer.hpp"

#include <climits>
#include <cstdio> // the detector's header uses FILE without including it
#include <utility>

#include <cld2/public/compact_lang_det.h>

namespace platform::langid {
namespace {

// Codes that the detector still writes in their withdrawn form.
std::string currentCode(std::string code) {
    static constexpr std::pair<const char*, const char*> renamed[] = {
        {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}};
    for (auto [old, now] : renamed)
        if (code == old) return now;
    return code;
}

} // namespace

std::optional<std::string> Cld2LanguageRecognizer::dominantLanguage(std::string_view text) const {
    // The detector takes the length as an int, so longer texts are refused before the cast below
    // could change the value.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    CLD2::Language top3[3];
    int percent3[3];
    double scores3[3];
    int textBytes = 0;
    bool reliable = false;
    int validPrefix = 0;
    // The `true` marks the input as plain text, so markup is not skipped. Invalid UTF-8 comes back
    // as UNKNOWN_LANGUAGE and is caught by the next check.
    auto language = CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr,
                                                            CLD2::kCLDFlagBestEffort, top3, percent3, scores3, nullptr,
                                                            &textBytes, &reliable, &validPrefix);
    if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
    const char* code = CLD2::LanguageCode(language);
    if (code == nullptr || *code == '\0') return std::nullopt;
    return currentCode(code);
}

} // namespace platform::langid
