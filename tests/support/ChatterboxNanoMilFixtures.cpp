/*
 * Lets a test write a model repository to disk and work out what those same models should say.
 * Both paths read the transformer and the stages that the constructor sets up, and neither changes
 * them, so write and speak can be called in any order.
 */
#include "tests/support/ChatterboxNanoMilFixtures.hpp"

#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/ChatterboxMilFixtures.hpp"

namespace testsupport::chatterbox {
namespace {

constexpr int nanoWidth = 768;
constexpr std::int64_t nanoStartSpeech = 6561;
constexpr std::int64_t silence = 4299;
constexpr std::int64_t nanoCondRows = 34; // the default voice's conditioning rows

} // namespace

// The window of 512, the capacity of 1536 and the 500 tokens of the stages reappear in the bundle
// names that write passes on, so they have to change together.
ChatterboxNanoMilRepository::ChatterboxNanoMilRepository(std::int64_t eosPosition)
    : transformer_({.layers = 12,
                    .heads = 12,
                    .width = nanoWidth,
                    .capacity = 1536,
                    .window = 512,
                    .batch = 1,
                    .vocabulary = 6563},
                   eosPosition, 901),
      stages_(500) {}

void ChatterboxNanoMilRepository::write(const std::filesystem::path& folder) const {
    writeNanoAux(folder, {.condRows = nanoCondRows, .width = nanoWidth});
    transformer_.write(folder, "T3Nano-Prefill-T512-M1536-fp16", "T3Nano-Decode-M1536-fp16-stateful");
    stages_.write(folder, "FlowMean-N500-fp16", "HiFT-T1000-fp16");
}

ChatterboxNanoMilRepository::Speech ChatterboxNanoMilRepository::speak(const std::vector<std::int64_t>& textIds,
                                                                       std::uint64_t seed) const {
    // The prefill rows: the voice's conditioning, the text, the speech start; no positions.
    std::vector<std::vector<ChatterboxMilTransformer::Row>> rows(1);
    // Conditioning rows are rows 0 to 33 of the same function that embeds text ids and speech
    // codes. Five text ids make 34 + 5 + 1 = 40 rows.
    for (std::int64_t r = 0; r < nanoCondRows; ++r)
        rows[0].push_back(tableRow(r, nanoWidth));
    for (const auto id : textIds)
        rows[0].push_back(tableRow(id, nanoWidth));
    rows[0].push_back(tableRow(nanoStartSpeech, nanoWidth));
    const auto decoding = transformer_.decode(
        rows, [](std::int64_t code, std::int64_t) { return tableRow(code, nanoWidth); }, 0);
    auto spoken = decoding.codes;
    // The silence goes into a copy, so the returned codes stay without it: 5 codes give 8 spoken
    // ones.
    spoken.insert(spoken.end(), 3, silence);
    return {decoding.codes, spokenCodes(stages_, spoken, decoding.codes.size() + 1, seed), decoding.smallestMargin};
}

} // namespace testsupport::chatterbox
