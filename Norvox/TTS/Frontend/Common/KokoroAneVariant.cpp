/*
 * Keeps the facts about each language variant in one table and answers every query from it.
 * Queries by variant index the table directly, while the query by name scans it. English, Spanish
 * and French share one repository and a flat voice layout; Mandarin and Japanese each have their
 * own repository with a voice subfolder.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"

namespace norvox {
namespace {

struct VariantFacts {
    KokoroAneVariant variant;
    std::string_view rawValue;
    std::string_view defaultVoice;
    Repo repo;
    bool useVoicesSubdir;
    std::span<const std::string_view> knownVoices;
};

// Rows must stand in the enumerators' order, because variantFacts uses the enumerator's value as
// the index: spanish is 3 and so reads the fourth row. Building the table on first use avoids
// depending on the initialisation order of the voice lists, which it only views.
const std::array<VariantFacts, 5>& variantTable() {
    namespace k = KokoroAneConstants;
    static const std::array<VariantFacts, 5> table{{
        {KokoroAneVariant::english, "english", k::defaultVoice, Repo::kokoroAne, false, k::englishVoices()},
        {KokoroAneVariant::mandarin, "mandarin", k::defaultVoiceMandarin, Repo::kokoroAneZh, true, k::mandarinVoices()},
        {KokoroAneVariant::japanese, "japanese", k::defaultVoiceJapanese, Repo::kokoroAneJa, true, k::japaneseVoices()},
        {KokoroAneVariant::spanish, "spanish", k::defaultVoiceSpanish, Repo::kokoroAne, false, k::spanishVoices()},
        {KokoroAneVariant::french, "french", k::defaultVoiceFrench, Repo::kokoroAne, false, k::frenchVoices()},
    }};
    return table;
}

const VariantFacts& variantFacts(KokoroAneVariant variant) { return variantTable()[static_cast<std::size_t>(variant)]; }

} // namespace

std::string_view rawValue(KokoroAneVariant variant) { return variantFacts(variant).rawValue; }

// An unknown, empty or differently cased name gives nullopt: "french" is found, "French" is not.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view text) {
    for (const auto& row : variantTable()) {
        if (row.rawValue == text) return row.variant;
    }
    return std::nullopt;
}

std::string_view defaultVoice(KokoroAneVariant variant) { return variantFacts(variant).defaultVoice; }
std::span<const std::string_view> knownVoices(KokoroAneVariant variant) { return variantFacts(variant).knownVoices; }
bool useVoicesSubdir(KokoroAneVariant variant) { return variantFacts(variant).useVoicesSubdir; }
Repo repo(KokoroAneVariant variant) { return variantFacts(variant).repo; }

} // namespace norvox
