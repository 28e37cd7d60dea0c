/*
 * Builds a small flow model and a vocoder model from seeded weights, and computes in plain C++ the
 * audio the pair gives. write() emits the two graphs and speak() repeats their arithmetic on
 * vectors; both use the table and dense layers set by the constructor, so a changed formula on one
 * side needs the same change on the other. Speech tokens become mel frames, two per token, and
 * frames become samples, 480 per frame. speak() draws from the caller's generator, so the order of
 * its draws is part of the result.
 */
#include "tests/support/ChatterboxMilStages.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testsupport::chatterbox {
namespace {

using mil::MilWriter;

constexpr std::int64_t melBins = 80;
constexpr std::int64_t hop = 480;
constexpr std::int64_t harmonics = 9;
constexpr std::int64_t speakerWidth = 192;
// Width of a token table row, which tokenMel_ widens to the 80 mel channels.
constexpr std::int64_t rank = 8;
constexpr std::int64_t speechVocabulary = 6561;
// Held as float so that the phases and the fade ramp are computed in single precision.
constexpr float phaseBound = 3.1415925F;

// A standard normal as the engines draw it: two uniforms, the first kept above 1e-12.
double gaussian(norvox::SplitMix64& rng) {
    // The floor keeps the logarithm finite when the draw is 0. A call uses up two uniforms
    // whatever their values, so n normals advance the generator by 2n draws.
    const double u1 = std::max(rng.nextUnit53(), 1e-12);
    const double u2 = rng.nextUnit53();
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

} // namespace

// The seeds are fixed, so the weights don't depend on the bucket. The bucket sets only the shapes
// write() declares; speak() doesn't read it.
ChatterboxMilStages::ChatterboxMilStages(std::int64_t tokenBucket)
    : bucket_(tokenBucket), tokenTable_(mil::noise(static_cast<std::size_t>(speechVocabulary * rank), 1.0, 701)),
      tokenMel_(melBins, rank, 702), speakerMel_(melBins, speakerWidth, 703, 0.2),
      frameSamples_(hop, melBins, 704, 0.3) {}

void ChatterboxMilStages::write(const std::filesystem::path& folder, const std::string& flowName,
                                const std::string& vocoderName) const {
    const auto frames = 2 * bucket_;
    {
        MilWriter mil;
        const auto tokens = mil.input("tokens", "int32", {1, bucket_});
        mil.input("token_len", "int32", {1});
        mil.input("prompt_len", "int32", {1});
        const auto feat = mil.input("prompt_feat", "fp32", {1, frames, melBins});
        const auto speaker = mil.input("embedding", "fp32", {1, speakerWidth});
        const auto z = mil.input("z", "fp32", {1, melBins, frames});
        // Looks up one table row per token along axis 0, so token ids must lie in 0 to 6560.
        const auto rows = mil.op("gather",
                                 {{"x", mil.constant("fp32", {speechVocabulary, rank}, tokenTable_)},
                                  {"indices", tokens},
                                  {"axis", mil.integer(0)}},
                                 "fp32", {1, bucket_, rank});
        const auto perToken = mil.op("reshape",
                                     {{"x", tokenMel_.write(mil, rows, {1, bucket_, melBins})},
                                      {"shape", mil.integers({1, bucket_, 1, melBins})}},
                                     "fp32", {1, bucket_, 1, melBins});
        // Tiling the inserted axis before folding it into the frames keeps a token's two copies
        // side by side: tokens a, b give frames a, a, b, b. Tiling the token axis itself would
        // give a, b, a, b.
        const auto perFrame = mil.op("reshape",
                                     {{"x", mil.op("tile", {{"x", perToken}, {"reps", mil.integers({1, 1, 2, 1})}},
                                                   "fp32", {1, bucket_, 2, melBins})},
                                      {"shape", mil.integers({1, frames, melBins})}},
                                     "fp32", {1, frames, melBins});
        const auto withFeat = mil.op(
            "add",
            {{"x", perFrame}, {"y", mil.op("mul", {{"x", feat}, {"y", mil.real(0.5)}}, "fp32", {1, frames, melBins})}},
            "fp32", {1, frames, melBins});
        const auto channels =
            mil.op("transpose", {{"x", withFeat}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, melBins, frames});
        // The speaker's projection has one value per channel; its last dimension of 1 broadcasts
        // it over all frames. Nothing here mixes frames, so padding at the end of the bucket
        // leaves the earlier frames unchanged.
        const auto voiced = mil.op("add",
                                   {{"x", channels},
                                    {"y", mil.op("reshape",
                                                 {{"x", speakerMel_.write(mil, speaker, {1, melBins})},
                                                  {"shape", mil.integers({1, melBins, 1})}},
                                                 "fp32", {1, melBins, 1})}},
                                   "fp32", {1, melBins, frames});
        const auto noisy = mil.op(
            "add",
            {{"x", voiced}, {"y", mil.op("mul", {{"x", z}, {"y", mil.real(0.1)}}, "fp32", {1, melBins, frames})}},
            "fp32", {1, melBins, frames});
        mil.named("mel", "tanh", {{"x", noisy}}, "fp32", {1, melBins, frames});
        mil.returns({"mel"});
        mil.write(folder, flowName);
    }
    {
        const auto samples = frames * hop;
        MilWriter mil;
        const auto mel = mil.input("mel", "fp32", {1, melBins, frames});
        const auto phases = mil.input("phase_vec", "fp32", {1, harmonics, 1});
        const auto noise = mil.input("noise", "fp32", {1, harmonics, samples});
        // The dense layer works on the last dimension, so the channels are moved there first. It
        // gives 480 samples per frame, and the reshape below lays the frames end to end.
        const auto framed = frameSamples_.write(
            mil, mil.op("transpose", {{"x", mel}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, frames, melBins}),
            {1, frames, hop});
        const auto flat =
            mil.op("reshape", {{"x", framed}, {"shape", mil.integers({1, samples})}}, "fp32", {1, samples});
        // Keeps harmonic 0 of the nine; the other rows of the noise input don't reach the audio,
        // which is why speak() draws noise for one harmonic only.
        const auto first = mil.op(
            "reshape",
            {{"x", mil.op("slice_by_index",
                          {{"x", noise}, {"begin", mil.integers({0, 0, 0})}, {"end", mil.integers({1, 1, samples})}},
                          "fp32", {1, 1, samples})},
             {"shape", mil.integers({1, samples})}},
            "fp32", {1, samples});
        // Sums over the nine harmonics to a single [1, 1] value, which then shifts all samples
        // alike.
        const auto phaseSum = mil.op(
            "reshape",
            {{"x", mil.op("reduce_sum", {{"x", phases}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}},
                          "fp32", {1, 1, 1})},
             {"shape", mil.integers({1, 1})}},
            "fp32", {1, 1});
        const auto driven =
            mil.op("add",
                   {{"x", flat},
                    {"y", mil.op("mul",
                                 {{"x", mil.op("add", {{"x", first}, {"y", phaseSum}}, "fp32", {1, samples})},
                                  {"y", mil.real(0.1)}},
                                 "fp32", {1, samples})}},
                   "fp32", {1, samples});
        mil.named("audio", "tanh", {{"x", driven}}, "fp32", {1, samples});
        mil.returns({"audio"});
        mil.write(folder, vocoderName);
    }
}

// Renders the frames of `codes` alone, in double precision. The prompt still matters, because its
// length sets how much z is drawn and where the spoken frames start in it. Codes index the table
// unchecked and must lie in 0 to 6560. With no codes the audio is empty, though z and the phases
// are still drawn.
std::vector<double> ChatterboxMilStages::speak(const std::vector<std::int64_t>& codes,
                                               const std::vector<std::int64_t>& promptTokens,
                                               const std::vector<double>& promptFeat, double embedding,
                                               norvox::SplitMix64& rng) const {
    const auto prompt = static_cast<std::int64_t>(promptTokens.size());
    const auto total = prompt + static_cast<std::int64_t>(codes.size());
    const auto melFrames = 2 * static_cast<std::int64_t>(codes.size());
    std::vector<std::vector<double>> z(melBins);
    // Draws all frames of one channel before the next, prompt frames included. Swapping the loops
    // would use the same number of draws but put them in other places. With 3 prompt tokens and 2
    // codes a channel gets 10 values, of which frames 6 to 9 are used below.
    for (auto& channel : z)
        for (std::int64_t f = 0; f < 2 * total; ++f)
            channel.push_back(gaussian(rng));
    double phaseSum = 0;
    // Starts at 1, so harmonic 0 takes no draw and adds nothing to the sum. A uniform of 0 maps to
    // -phaseBound, 0.5 to 0 and values near 1 to almost +phaseBound.
    for (std::int64_t k = 1; k < harmonics; ++k) {
        const auto u = static_cast<float>(rng.nextUnit53());
        phaseSum += (u + u) * phaseBound - phaseBound;
    }
    std::vector<double> noise;
    for (std::int64_t i = 0; i < melFrames * hop; ++i)
        noise.push_back(gaussian(rng));

    const auto speaker = speakerMel_.apply(std::vector<double>(speakerWidth, embedding));
    std::vector<double> audio;
    for (std::int64_t k = 0; k < melFrames; ++k) {
        // Position in the whole sequence, prompt first. It indexes z, while the codes and the
        // noise are counted from the first spoken frame, k.
        const auto frame = 2 * prompt + k;
        const auto code = codes[static_cast<std::size_t>(k / 2)];
        // Cuts row `code` out of the flat table: code 3 takes elements 24 to 31.
        const auto token = tokenMel_.apply(
            std::vector<double>(tokenTable_.begin() + code * rank, tokenTable_.begin() + (code + 1) * rank));
        std::vector<double> column(melBins);
        for (std::int64_t c = 0; c < melBins; ++c) {
            const auto feat = frame < 2 * prompt ? promptFeat[static_cast<std::size_t>(frame * melBins + c)] : 0.0;
            column[static_cast<std::size_t>(c)] =
                std::tanh(token[static_cast<std::size_t>(c)] + 0.5 * feat + speaker[static_cast<std::size_t>(c)] +
                          0.1 * z[static_cast<std::size_t>(c)][static_cast<std::size_t>(frame)]);
        }
        const auto samples = frameSamples_.apply(column);
        for (std::int64_t i = 0; i < hop; ++i)
            audio.push_back(std::tanh(samples[static_cast<std::size_t>(i)] +
                                      0.1 * (noise[static_cast<std::size_t>(k * hop + i)] + phaseSum)));
    }
    // The engines' fade-in: one frame of silence, then a half-cosine ramp over the next.
    for (std::size_t i = 0; i < audio.size() && i < hop; ++i)
        audio[i] = 0;
    // The ramp's angle runs from phaseBound at i = 0 to 0 at i = 479, so the gain rises from about
    // 0 to 1. The bounds in both loops let audio shorter than two frames pass.
    for (std::size_t i = 0; i < hop && hop + i < audio.size(); ++i)
        audio[hop + i] *= (std::cos(static_cast<float>(i) * phaseBound / -479.0F + phaseBound) + 1.0F) * 0.5F;
    return audio;
}

} // namespace testsupport::chatterbox
