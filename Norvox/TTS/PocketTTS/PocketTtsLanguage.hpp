#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// One downloadable PocketTTS language pack: its flow-LM depth and its folder in the model
// repository. French ships only as the 24-layer pack.
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

inline constexpr std::array allPocketTtsLanguages{
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L,
};

// "english", "french_24l", "german", "german_24l", ...
std::string_view rawValue(PocketTtsLanguage language);
// The language whose raw value is exactly `text` (case-sensitive).
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text);
// Flow-LM transformer layers of the pack: 6, or 24 for the "_24l" packs.
int transformerLayers(PocketTtsLanguage language);
// The pack's folder in the repository: "v2.1/" followed by the raw value.
std::string repoSubdirectory(PocketTtsLanguage language);

} // namespace norvox
