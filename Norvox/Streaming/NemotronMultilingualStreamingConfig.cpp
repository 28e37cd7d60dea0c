/*
 * Reads a multilingual model's metadata into a config and resolves language codes to prompt ids.
 * Parsing starts from the config's built-in defaults and overwrites a field only when the file
 * holds a usable value for it, so a partial file still gives a complete config. Some defaults are
 * derived from fields read earlier, which makes the order of the reads matter. promptId() later
 * searches the parsed prompt table with ever looser spellings of the code and ends at the default
 * prompt.
 */
#include "Norvox/Streaming/NemotronMultilingualStreamingConfig.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/MetadataFields.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>

namespace norvox {
namespace {

using platform::Json;

// Whole numbers a double holds exactly; sums and products with the small constants used here
// (chunkMelFrames × 160, + 9) stay far inside 64 bits.
constexpr double numberLimit = 9007199254740992.0; // 2^53

std::optional<std::int64_t> number(const Json& object, const char* key) {
    return metadatafields::integralMember(object, key, -numberLimit, numberLimit);
}

// An absent or unusable member leaves the field as it is, so whatever it holds beforehand acts as
// the default.
void read(const Json& object, const char* key, std::int64_t& field) {
    if (const auto value = number(object, key)) field = *value;
}

std::optional<std::map<std::string, std::int64_t>> promptTable(const Json& object) {
    const auto it = object.find("prompt_dictionary");
    if (it == object.end() || !it->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> table;
    for (const auto& [code, value] : it->items()) {
        const auto id = metadatafields::integral(value, -numberLimit, numberLimit);
        // A single bad id rejects the whole table, and the config then keeps its default
        // dictionary rather than a partly filled one.
        if (!id) return std::nullopt;
        table.emplace(code, *id);
    }
    return table;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string uppered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

NemotronMultilingualStreamingConfig
NemotronMultilingualStreamingConfig::fromMetadata(const std::filesystem::path& file,
                                                  platform::files::FileSystem& files) {
    return parseMetadata(platform::files::readText(files, file));
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::parseMetadata(std::string_view json) {
    const auto object = Json::parse(json);
    // Valid JSON of another kind, such as a list, is an error, whereas a bad field inside an
    // object merely keeps its default.
    if (!object.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    NemotronMultilingualStreamingConfig config;
    // Must come first, since the next two defaults are computed from it: 56 frames give a chunkMs
    // of 560 and a totalMelFrames of 65, which the file's own "chunk_ms" and "total_mel_frames"
    // may then replace.
    read(object, "chunk_mel_frames", config.chunkMelFrames);
    // The two derived defaults add the constant 9, not the file's "pre_encode_cache".
    config.chunkMs = config.chunkMelFrames * 10;
    config.totalMelFrames = config.chunkMelFrames + 9;
    read(object, "sample_rate", config.sampleRate);
    read(object, "mel_features", config.melFeatures);
    read(object, "chunk_ms", config.chunkMs);
    read(object, "pre_encode_cache", config.preEncodeCache);
    read(object, "total_mel_frames", config.totalMelFrames);
    read(object, "vocab_size", config.vocabSize);
    // The blank index follows "vocab_size" when the file gives one, and an explicit "blank_idx" on
    // the next line overrides it. Without either, blankIdx keeps its own default.
    config.blankIdx = number(object, "vocab_size").value_or(config.blankIdx);
    read(object, "blank_idx", config.blankIdx);
    read(object, "encoder_dim", config.encoderDim);
    read(object, "decoder_hidden", config.decoderHidden);
    read(object, "decoder_layers", config.decoderLayers);
    if (auto shape = metadatafields::integralList(object, "cache_channel_shape")) config.cacheChannelShape = *shape;
    if (auto shape = metadatafields::integralList(object, "cache_time_shape")) config.cacheTimeShape = *shape;
    read(object, "num_prompts", config.numPrompts);
    read(object, "default_prompt_id", config.defaultPromptId);
    if (auto table = promptTable(object)) config.promptDictionary = std::move(*table);
    if (const auto ids = metadatafields::integralList(object, "lang_tag_token_ids")) {
        // The set drops repeated ids.
        config.langTagTokenIds = std::set<std::int64_t>(ids->begin(), ids->end());
    }
    return config;
}

// Tries the code as given, then with hyphens for underscores, then with its case normalised, then
// the first piece alone; the first hit wins. With only "en-US" in the table, "en_us" misses as
// "en_us" and "en-us" and matches at the third step.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [this](const std::string& code) -> std::optional<std::int64_t> {
        const auto it = promptDictionary.find(code);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    if (const auto id = lookup(*language)) return *id;
    auto normalised = *language;
    std::ranges::replace(normalised, '_', '-');
    if (const auto id = lookup(normalised)) return *id;

    // At most two pieces at "-": leading hyphens skipped, the first piece up to the next
    // hyphen, the rest (when not empty) the second piece.
    const auto start = normalised.find_first_not_of('-');
    // A code made only of separators, such as "--" or "_", has no piece to look up.
    if (start == std::string::npos) return defaultPromptId;
    const auto end = normalised.find('-', start);
    const auto first = normalised.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto second = end == std::string::npos ? std::string() : normalised.substr(end + 1);
    // Everything after the first piece is uppercased as one: "zh-Hant-TW" is looked up as
    // "zh-HANT-TW" before falling back to "zh".
    if (!second.empty()) {
        if (const auto id = lookup(lowered(first) + "-" + uppered(second))) return *id;
    }
    return lookup(lowered(first)).value_or(defaultPromptId);
}

} // namespace norvox
