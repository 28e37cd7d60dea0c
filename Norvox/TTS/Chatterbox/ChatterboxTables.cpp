/*
 * Reads embedding tables and voices from safetensors files and checks their shapes. Loading and
 * checking are separate steps: the load functions pick arrays by name and apply no size rules of
 * their own, and validate then compares a table set with the voice to be used with it. Table::row
 * is plain pointer arithmetic without a bounds check, so validate has to pass before rows are
 * read.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/SafetensorsFile.hpp"

namespace norvox {
namespace {

constexpr std::size_t speakerEmbeddingSize = 192;
constexpr std::int64_t nanoWidth = 768;
constexpr std::int64_t nanoTextRows = 50276;
constexpr std::int64_t nanoSpeechRows = 6563;

// The width must match exactly because row offsets are multiples of it; more rows than needed are
// accepted.
bool fits(const ChatterboxTables::Table& table, std::int64_t cols, std::int64_t minimumRows) {
    return table.cols == cols && table.rows >= minimumRows;
}

void validateVoice(const ChatterboxTables::Voice& voice, std::int64_t width) {
    // Each prompt token goes with two mel frames, so 150 tokens need exactly 300 rows of
    // promptFeat, and that count must also fit the frame bucket.
    const bool sound = voice.condEmb.cols == width && voice.promptFeat.cols == ChatterboxConstants::melBins &&
                       voice.promptFeat.rows <= ChatterboxConstants::melFrameBucket &&
                       voice.promptFeat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
                       voice.embedding.size() == speakerEmbeddingSize;
    if (!sound) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

} // namespace

ChatterboxTables ChatterboxTables::load(platform::files::FileSystem& files, const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(files, tablesURL);
    ChatterboxTables tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Nano ChatterboxTables::loadNano(platform::files::FileSystem& files,
                                                  const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(files, tablesURL);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(platform::files::FileSystem& files,
                                                    const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(files, voiceURL);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // Only the values are kept, not the shape; validateVoice later checks their count.
    voice.embedding = file.table("embedding").values;
    return voice;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice) {
    using C = ChatterboxConstants;
    // The row minimums follow how rows are picked: the embedding tables by token id, the text
    // positions by place in the prefill, and the speech positions by decode step, which the
    // context length bounds.
    const bool sound = fits(tables.textEmb, C::hiddenSize, C::textVocabSize) &&
                       fits(tables.speechEmb, C::hiddenSize, C::outputVocabSize) &&
                       fits(tables.textPos, C::hiddenSize, C::prefillLength) &&
                       fits(tables.speechPos, C::hiddenSize, C::maxContext);
    if (!sound) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, C::hiddenSize);
}

void ChatterboxTables::validate(const Nano& tables, const Voice& voice) {
    const bool sound =
        fits(tables.textEmb, nanoWidth, nanoTextRows) && fits(tables.speechEmb, nanoWidth, nanoSpeechRows);
    if (!sound) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, nanoWidth);
}

} // namespace norvox
