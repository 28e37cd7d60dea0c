/*
 * Writes a repository of small working Chatterbox networks and computes in plain C++ what speech
 * they should give for a text. The expected result follows the engine's path: prefill rows are
 * built from the table formula, the transformer decodes codes from them, and the stages turn the
 * codes into samples. Both sides rest on the same table values and default voice, so a change to
 * either fixture has to be made here as well.
 */
#include "tests/support/ChatterboxMilFixtures.hpp"

#include "tests/support/ChatterboxFixtures.hpp"

#include <stdexcept>
#include <string>

namespace testsupport::chatterbox {
namespace {

constexpr int width = 1024;
// Row of the speech embedding table that opens the speech part of the prefill.
constexpr std::int64_t startSpeech = 6561;
constexpr std::int64_t condRows = 34; // the default voice's conditioning rows

void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    mil::writeFile(file, std::string(bytes.begin(), bytes.end()));
}

} // namespace

// Must equal the prompt_token values voiceBytes writes for its default shape, 100 + i for three
// tokens.
std::vector<std::int64_t> defaultPromptTokens() { return {100, 101, 102}; }

// Two rows per prompt token, so 6 rows of 80 values, the same as the default voice's prompt_feat.
std::vector<double> defaultPromptFeat() {
    std::vector<double> values;
    for (std::int64_t r = 0; r < 2 * static_cast<std::int64_t>(defaultPromptTokens().size()); ++r)
        for (int c = 0; c < 80; ++c)
            values.push_back(tableValue(r, c));
    return values;
}

// Serves for text, speech and position tables alike, because the fixtures fill them with the same
// formula.
std::vector<double> tableRow(std::int64_t row, int width) {
    std::vector<double> values(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c)
        values[static_cast<std::size_t>(c)] = tableValue(row, c);
    return values;
}

// Drops the given number of draws first, so the stages' noise starts where the generator stands
// after that many draws. The 0.25 is the value that fills the default voice's embedding.
std::vector<double> spokenCodes(const ChatterboxMilStages& stages, const std::vector<std::int64_t>& codes,
                                std::size_t draws, std::uint64_t seed) {
    norvox::SplitMix64 rng(seed);
    for (std::size_t drawn = 0; drawn < draws; ++drawn)
        rng.nextUnit53();
    return stages.speak(codes, defaultPromptTokens(), defaultPromptFeat(), 0.25, rng);
}

// The text starts right after the 34 conditioning rows, so its first column is 34.
ChatterboxMilRepository::ChatterboxMilRepository(std::int64_t eosPosition)
    : transformer_({.alignColumn = condRows}, eosPosition, 801), stages_(500) {}

void ChatterboxMilRepository::write(const std::filesystem::path& folder) const {
    writeBytes(folder / "tables" / "tables.safetensors", multilingualTables());
    writeBytes(folder / "tables" / "voice-default.safetensors", voiceBytes());
    mil::writeFile(folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json", tokenizerJson());
    transformer_.write(folder, "T3-Prefill-T256-M1024-fp16", "T3-Decode-M1024-fp16-stateful");
    stages_.write(folder, "Flow-N500-fp16", "HiFT-T1000-fp16");
}

ChatterboxMilRepository::Speech ChatterboxMilRepository::speak(const std::vector<std::int64_t>& textIds,
                                                               double cfgWeight, std::uint64_t seed) const {
    // The prefill rows: the voice's conditioning, the text over its positions (its embedding
    // only in the conditional row), and the speech start twice.
    std::vector<std::vector<ChatterboxMilTransformer::Row>> rows(2);
    // Each of the two rows holds 34 + n + 2 entries, 43 for 7 text ids. They differ only in the
    // text part, where the second keeps the bare positions.
    for (std::size_t b = 0; b < rows.size(); ++b) {
        for (std::int64_t r = 0; r < condRows; ++r)
            rows[b].push_back(tableRow(r, width));
        for (std::size_t j = 0; j < textIds.size(); ++j) {
            auto row = tableRow(static_cast<std::int64_t>(j), width);
            if (b == 0) row = mil::added(row, tableRow(textIds[j], width));
            rows[b].push_back(row);
        }
        const auto start = mil::added(tableRow(startSpeech, width), tableRow(0, width));
        rows[b].push_back(start);
        rows[b].push_back(start);
    }
    const auto decoding = transformer_.decode(
        rows,
        [](std::int64_t code, std::int64_t step) {
            // Position 0 is taken by the speech start, so the code of step 0 gets position row 1.
            return mil::added(tableRow(code, width), tableRow(step + 1, width));
        },
        cfgWeight);
    // Checked before any audio is computed; a list of no or one code passes.
    for (std::size_t i = 1; i < decoding.codes.size(); ++i)
        if (decoding.codes[i] == decoding.codes[i - 1])
            throw std::logic_error("the fixture's network repeats a code, which the engine answers with end of speech");
    // One draw more than there are codes is skipped, so 5 codes drop 6 draws before the noise.
    return {decoding.codes, spokenCodes(stages_, decoding.codes, decoding.codes.size() + 1, seed),
            decoding.smallestMargin};
}

} // namespace testsupport::chatterbox
