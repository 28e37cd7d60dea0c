/*
 * Defines one small Paraformer network set twice over the same weight members: write() emits it as
 * MIL programs plus a vocabulary file, and decode() computes the same result in double loops, so a
 * model run can be compared with a plain reference. Data goes from waveform features through the
 * encoder to per-frame firing weights, which group encoder rows into token embeddings for the
 * decoder. The two halves mirror each other step by step, so a change to a layer, its order or its
 * masking in one has to be made in the other. The grouping of frames into embeddings exists only
 * in decode(), because it lies between the written models.
 */
#include "tests/support/ParaformerMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport::paraformer {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;
namespace names = norvox::ModelNames::ParaformerZh;

// Marks a dimension whose size is known only at run time.
constexpr std::int64_t flexible = -1;
constexpr std::int64_t featureWidth = mil::WaveformFeatures::width;
constexpr std::int64_t inner = 64;
constexpr std::int64_t width = 512;
// Equal to width by coincidence: this one counts frames, that one values per row. decode() cuts
// its input to the same 512 frames.
constexpr std::int64_t decoderFrames = 512;
constexpr std::int64_t decoderTokens = 128;
constexpr std::int64_t attention = 64; // width of the cross-attention's queries, keys and values
constexpr std::int64_t scored = ParaformerMilNetworks::vocabulary;

// The exact form with erf, not the tanh approximation: gelu(1) is 0.5 * (1 + erf(0.7071)), about
// 0.841.
double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// The precision chooses only the file name; both precisions get the same network.
std::string encoderName(norvox::ParaformerPrecision precision) {
    return std::string(precision == norvox::ParaformerPrecision::int8 ? names::encoderInt8 : names::encoder);
}
std::string decoderName(norvox::ParaformerPrecision precision) {
    return std::string(precision == norvox::ParaformerPrecision::int8 ? names::decoderInt8 : names::decoder);
}

} // namespace

// Dense layers take the output width first, so encoderIn_ maps 560 values to 64. The initializers
// follow the order of declaration in the class.
ParaformerMilNetworks::ParaformerMilNetworks()
    : features_(41), encoderIn_(inner, featureWidth, 42), encoderOut_(width, inner, 43), encoderNorm_(width, 44),
      alpha_(1, width, 45, 0.1), queryNorm_(width, 46), query_(attention, width, 50, 0.15),
      key_(attention, width, 51, 0.15), value_(attention, width, 52, 0.25), out_(width, attention, 53, 0.1),
      crossNorm_(width, 47), selfNorm_(width, 48), projection_(scored, width, 49) {}

void ParaformerMilNetworks::write(const std::filesystem::path& folder, norvox::ParaformerPrecision precision) const {
    features_.write(folder, std::string(names::preprocessor));
    {
        MilWriter mil;
        mil.input("speech", "fp32", {1, flexible, featureWidth});
        mil.input("speech_lengths", "int32", {1});
        const Dims sequence{1, flexible, width};
        const auto hidden = mil.op("gelu", {{"x", encoderIn_.write(mil, "speech", {1, flexible, inner})}}, "fp32",
                                   {1, flexible, inner});
        const auto normed = encoderNorm_.write(mil, encoderOut_.write(mil, hidden, sequence), sequence);
        // Reads the frame count B from the input's run-time shape: for speech of [1, 200, 560] the
        // gather picks element 1, [200], and the squeeze makes it the scalar 200.
        const auto frames = mil.op("squeeze",
                                   {{"x", mil.op("gather",
                                                 {{"x", mil.op("shape", {{"x", "speech"}}, "int32", {3})},
                                                  {"indices", mil.integers({1})},
                                                  {"axis", mil.integer(0)}},
                                                 "int32", {1})}},
                                   "int32", {});
        // The trailing 1 lets one flag per frame broadcast over that frame's 512 values.
        const auto valid = mil.op("reshape",
                                  {{"x", mil::writeValidPositions(mil, frames, "speech_lengths", flexible)},
                                   {"shape", mil.integers({1, -1, 1})}},
                                  "fp32", {1, flexible, 1});
        // The mask is applied after the last layer, so padding frames leave as zeros whatever the
        // layers made of them. The cast to fp16 is the rounding that encode() repeats.
        mil.named("enc_out", "cast",
                  {{"x", mil.op("mul", {{"x", normed}, {"y", valid}}, "fp32", sequence)}, {"dtype", mil.text("fp16")}},
                  "fp16", sequence);
        mil.returns({"enc_out"});
        mil.write(folder, encoderName(precision));
    }
    {
        MilWriter mil;
        mil.input("enc_out", "fp16", {1, flexible, width});
        const auto rows = mil.op("cast", {{"x", "enc_out"}, {"dtype", mil.text("fp32")}}, "fp32", {1, flexible, width});
        const auto weights =
            mil.op("sigmoid", {{"x", alpha_.write(mil, rows, {1, flexible, 1})}}, "fp32", {1, flexible, 1});
        // Drops the trailing 1, from [1, B, 1] to [1, B]; the -1 lets the reshape infer B.
        mil.named("alphas", "reshape", {{"x", weights}, {"shape", mil.integers({1, -1})}}, "fp32", {1, flexible});
        mil.returns({"alphas"});
        mil.write(folder, std::string(names::cifAlphas));
    }
    {
        MilWriter mil;
        mil.input("enc", "fp32", {1, decoderFrames, width});
        mil.input("elen", "int32", {1});
        mil.input("ac", "fp32", {1, decoderTokens, width});
        mil.input("tn", "int32", {1});
        const Dims tokens{1, decoderTokens, width};
        // Builds a mask over the keys alone: its middle 1 broadcasts over the queries, so no query
        // attends to a position at or past `count`. Rows of padding queries are still computed, so
        // only the first tn rows of the logits carry tokens.
        const auto keyMask = [&](const std::string& count, std::int64_t size) {
            const auto valid = mil::writeValidPositions(mil, mil.integer(size), count, size);
            return mil.op("reshape",
                          {{"x", mil::writeValidityMask(mil, valid, {size})}, {"shape", mil.integers({1, 1, size})}},
                          "fp32", {1, 1, size});
        };
        const auto attended =
            mil.op("scaled_dot_product_attention",
                   {{"query", query_.write(mil, queryNorm_.write(mil, "ac", tokens), {1, decoderTokens, attention})},
                    {"key", key_.write(mil, "enc", {1, decoderFrames, attention})},
                    {"value", value_.write(mil, "enc", {1, decoderFrames, attention})},
                    {"attn_mask", keyMask("elen", decoderFrames)}},
                   "fp32", {1, decoderTokens, attention});
        const auto cross = out_.write(mil, attended, tokens);
        // The residual adds the raw embeddings, not the normed ones that went into the queries,
        // and the norm follows the sum.
        const auto heard = crossNorm_.write(mil, mil.op("add", {{"x", "ac"}, {"y", cross}}, "fp32", tokens), tokens);
        // There are no projections here, so queries, keys and values have the full 512 values;
        // decode() passes width instead of attention for this reason.
        const auto self =
            mil.op("scaled_dot_product_attention",
                   {{"query", heard}, {"key", heard}, {"value", heard}, {"attn_mask", keyMask("tn", decoderTokens)}},
                   "fp32", tokens);
        const auto out = selfNorm_.write(mil, mil.op("add", {{"x", heard}, {"y", self}}, "fp32", tokens), tokens);
        mil.named("logits", "identity", {{"x", projection_.write(mil, out, {1, decoderTokens, scored})}}, "fp32",
                  {1, decoderTokens, scored});
        mil.returns({"logits"});
        mil.write(folder, decoderName(precision));
    }
    auto vocabulary = platform::Json::array({"<blank>", "<s>", "</s>"});
    // Starts after the three special entries so that an entry's index is its id: index 5 holds
    // "▁w5", and the last is 63.
    for (int id = 3; id < scored; ++id)
        vocabulary.push_back("\u2581w" + std::to_string(id));
    platform::files::writeAtomically(folder / names::vocabularyFile, vocabulary.dump());
}

// Has no validity mask, so `features` must hold valid frames only. Rounding to half gives later
// steps the values that the fp16 enc_out would hand them.
Matrix ParaformerMilNetworks::encode(const Matrix& features) const {
    Matrix hidden = encoderIn_.apply(features);
    for (auto& v : hidden)
        v = gelu(v);
    return mil::roundedToHalf(encoderNorm_.apply(encoderOut_.apply(hidden)));
}

ParaformerMilNetworks::Decoded ParaformerMilNetworks::decode(const std::vector<float>& samples) const {
    std::vector<double> scaled(samples.size());
    std::transform(samples.begin(), samples.end(), scaled.begin(), [](float s) { return double(s * 32768.0f); });
    auto features = features_.apply(scaled);
    // Counts whole rows of 560 values and keeps at most as many as the decoder's encoder input
    // holds.
    const auto frames = std::min<std::int64_t>(static_cast<std::int64_t>(features.size()) / featureWidth, 512);
    features.resize(static_cast<std::size_t>(frames * featureWidth));
    const auto rows = encode(features);
    Decoded decoded{{}, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

    // integrate-and-fire over the frames, then the silent tail of weight 0.45
    Matrix embeds, sum(static_cast<std::size_t>(width), 0.0);
    // At the start of each pass `running` is the weight gathered since the last firing, below 1,
    // and `sum` is the rows added up with that weight. A frame adds at most 1, so it fires at most
    // once.
    double running = 0;
    const auto alphas = alpha_.apply(rows);
    // Runs one pass beyond the last frame for the tail, which has neither an alpha nor a row; the
    // checks on `tail` keep both reads in range.
    for (std::int64_t t = 0; t <= frames; ++t) {
        const bool tail = t == frames;
        const double weight = tail ? 0.45 : 1 / (1 + std::exp(-alphas[static_cast<std::size_t>(t)]));
        running += weight;
        // Taken whether or not the frame fires: a margin near 0 means that a tiny numeric
        // difference could add or drop a token.
        decoded.smallestFireMargin = std::min(decoded.smallestFireMargin, std::fabs(running - 1));
        const auto row = [&](std::int64_t d) { return tail ? 0.0 : rows[static_cast<std::size_t>(t * width + d)]; };
        if (running < 1) {
            for (std::int64_t d = 0; d < width; ++d)
                sum[static_cast<std::size_t>(d)] += weight * row(d);
            continue;
        }
        // Splits the firing frame between two tokens. With 0.7 gathered and a weight of 0.5,
        // `running` is 1.2, so 0.3 of the row completes this embedding and the other 0.2 starts
        // the next sum.
        const double rest = running - 1, used = weight - rest;
        for (std::int64_t d = 0; d < width; ++d) {
            embeds.push_back(sum[static_cast<std::size_t>(d)] + used * row(d));
            sum[static_cast<std::size_t>(d)] = (weight - used) * row(d);
        }
        running = rest;
    }
    // Embeddings past the decoder's 128 slots are dropped, though the firing margin still covers
    // their frames. Weight left in `sum` after the tail yields no token.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(embeds.size()) / width, decoderTokens);
    embeds.resize(static_cast<std::size_t>(count * width));

    // Needs no masks, since `rows` and `embeds` contain no padding, unlike the fixed-size inputs
    // of the written decoder.
    const auto attended =
        mil::attention(query_.apply(queryNorm_.apply(embeds)), key_.apply(rows), value_.apply(rows), attention);
    const auto heard = crossNorm_.apply(mil::added(embeds, out_.apply(attended)));
    const auto out = selfNorm_.apply(mil::added(heard, mil::attention(heard, heard, heard, width)));
    const auto decision = mil::argmaxRows(projection_.apply(out), scored);
    decoded.tokens = decision.indices;
    decoded.smallestMargin = decision.smallestMargin;
    return decoded;
}

} // namespace testsupport::paraformer
