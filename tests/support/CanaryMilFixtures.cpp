/*
 * Describes one small Canary-shaped network twice: as MIL programs written to model files, and as
 * plain C++ arithmetic that predicts what those files should decode. Both sides use the same layer
 * and embedding members, so they share their weights, and a change to a graph in a write method
 * needs the same change in encode or decode. decode runs preprocess and encode, then picks tokens
 * greedily one position at a time. The methods are const, so one object can write the files and
 * give the expected tokens.
 */
#include "tests/support/CanaryMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::canary {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t samples = 240000;
constexpr std::int64_t hop = 160;
constexpr std::int64_t bands = 128;
// 240000 / 160 hops plus one. The 188 encoder frames below follow from it, as 1501 / 8 rounded up.
constexpr std::int64_t melFrames = 1501;
constexpr std::int64_t channels = 64;
constexpr std::int64_t kernel = 8;
constexpr std::int64_t frames = 188;
constexpr std::int64_t hidden = 1024;
constexpr std::int64_t positions = CanaryMilNetworks::decoderLength;
constexpr std::int64_t scored = CanaryMilNetworks::vocabulary;
constexpr std::int64_t logitCount = 16384;
constexpr int eos = 3;

// Flat index into a row-major matrix of `width` columns.
std::size_t at(std::int64_t row, std::int64_t width, std::int64_t column) {
    return static_cast<std::size_t>(row * width + column);
}

// Rows [first, first + count) of a matrix of `width` columns.
Matrix rows(const Matrix& x, std::int64_t width, std::int64_t first, std::int64_t count) {
    return Matrix(x.begin() + static_cast<std::ptrdiff_t>(first * width),
                  x.begin() + static_cast<std::ptrdiff_t>((first + count) * width));
}

} // namespace

CanaryMilNetworks::CanaryMilNetworks()
    : features_(samples, hop, bands, 11, 0.25), subsample_(channels, bands, kernel, frames, 12, 0.1),
      widen_(hidden, channels, 14), encoderNorm_(hidden, 15), embedding_(mil::noise(scored * hidden, 0.5, 16)),
      positionEmbedding_(mil::noise(positions * hidden, 0.5, 21)), queryNorm_(hidden, 18), outputNorm_(hidden, 19),
      projection_(scored, hidden, 20) {}

void CanaryMilNetworks::write(const std::filesystem::path& folder, norvox::CanaryPrecision precision) const {
    writePreprocessor(folder);
    writeEncoder(folder, std::string(norvox::encoderModelName(precision)));
    writeDecoder(folder, std::string(norvox::decoderModelName(precision)));
    writeProjection(folder);
    auto vocabulary = platform::Json::object();
    // Only the scored ids get a piece; the padded logits above them have none.
    for (int id = 0; id < scored; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    platform::files::writeAtomically(folder / norvox::ModelNames::Canary::vocabularyFile, vocabulary.dump());
}

std::filesystem::path CanaryMilNetworks::writePreprocessor(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("audio_signal", "fp32", {1, samples});
    mil.input("audio_length", "int32", {1});
    // Drops the batch axis, since the feature layer is given a flat signal.
    const auto flat = mil.op("reshape", {{"x", "audio_signal"}, {"shape", mil.integers({samples})}}, "fp32", {samples});
    features_.write(mil, flat, "audio_length", "processed", "processed_length");
    mil.returns({"processed", "processed_length"});
    return mil.write(folder, std::string(norvox::ModelNames::Canary::preprocessor));
}

std::filesystem::path CanaryMilNetworks::writeEncoder(const std::filesystem::path& folder,
                                                      const std::string& name) const {
    MilWriter mil;
    mil.input("features", "fp32", {1, bands, melFrames});
    mil.input("features_length", "int32", {1});
    const auto active = subsample_.write(mil, "features", melFrames);
    // The convolution's output has channels before frames, but the widening and normalising layers
    // work along the last axis. The second transpose restores the declared [1, hidden, frames]
    // order.
    const auto timeMajor =
        mil.op("transpose", {{"x", active}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, frames, channels});
    const auto normed = encoderNorm_.write(mil, widen_.write(mil, timeMajor, {1, frames, hidden}), {1, frames, hidden});
    const auto hiddenMajor =
        mil.op("transpose", {{"x", normed}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, hidden, frames});
    // Half precision loses bits, which encode repeats with roundedToHalf so that its values match
    // the file's.
    mil.named("encoder", "cast", {{"x", hiddenMajor}, {"dtype", mil.text("fp16")}}, "fp16", {1, hidden, frames});
    // Adding kernel - 1 before the floor division rounds up: 17 feature frames give 24 / 8 = 3.
    // decode computes its valid frames the same way.
    mil.named("encoder_length", "floor_div",
              {{"x", mil.op("add", {{"x", "features_length"}, {"y", mil.integer(kernel - 1)}}, "int32", {1})},
               {"y", mil.integer(kernel)}},
              "int32", {1});
    mil.returns({"encoder", "encoder_length"});
    return mil.write(folder, name);
}

std::filesystem::path CanaryMilNetworks::writeDecoder(const std::filesystem::path& folder,
                                                      const std::string& name) const {
    MilWriter mil;
    mil.input("input_ids", "int32", {1, positions});
    mil.input("decoder_mask", "fp32", {1, positions});
    mil.input("encoder_embeddings", "fp32", {1, frames, hidden});
    mil.input("encoder_mask", "fp32", {1, frames});
    const Dims sequence{1, positions, hidden};
    // Keeps an id from beyond the small embedding table, as a prompt may hold, within its rows;
    // decode does the same with id % scored.
    const auto ids = mil.op("mod", {{"x", "input_ids"}, {"y", mil.integer(scored)}}, "int32", {1, positions});
    const auto tokens =
        mil.op("gather",
               {{"x", mil.constant("fp32", {scored, hidden}, embedding_)}, {"indices", ids}, {"axis", mil.integer(0)}},
               "fp32", sequence);
    const auto embedded =
        mil.op("add", {{"x", tokens}, {"y", mil.constant("fp32", sequence, positionEmbedding_)}}, "fp32", sequence);
    // The shape [1, 1, count] broadcasts one mask over every query position. It hides unfilled
    // positions but not later filled ones, so the output at an earlier position changes as ids are
    // added, and only the last filled position matches decode.
    const auto keyMask = [&](const std::string& valid, std::int64_t count) {
        return mil.op("reshape",
                      {{"x", mil::writeValidityMask(mil, valid, {1, count})}, {"shape", mil.integers({1, 1, count})}},
                      "fp32", {1, 1, count});
    };
    const auto self = mil.op("scaled_dot_product_attention",
                             {{"query", embedded},
                              {"key", embedded},
                              {"value", embedded},
                              {"attn_mask", keyMask("decoder_mask", positions)}},
                             "fp32", sequence);
    const auto query = queryNorm_.write(mil, self, sequence);
    const auto cross = mil.op("scaled_dot_product_attention",
                              {{"query", query},
                               {"key", "encoder_embeddings"},
                               {"value", "encoder_embeddings"},
                               {"attn_mask", keyMask("encoder_mask", frames)}},
                              "fp32", sequence);
    // The sum leaves out the input embeddings: only the self-attention and cross-attention results
    // enter it, as in decode.
    const auto out = outputNorm_.write(mil, mil.op("add", {{"x", self}, {"y", cross}}, "fp32", sequence), sequence);
    mil.named("decoder", "identity", {{"x", out}}, "fp32", sequence);
    mil.returns({"decoder"});
    return mil.write(folder, name);
}

std::filesystem::path CanaryMilNetworks::writeProjection(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("hidden", "fp32", {1, hidden});
    const auto scores = projection_.write(mil, "hidden", {1, scored});
    // Pads the end of the last axis only, widening the scores to the declared 16384 logits. The
    // low fill value keeps padded ids from winning while a scored logit lies above -1e4, which is
    // why decode searches the scored ids alone.
    mil.named("logits", "pad",
              {{"x", scores}, {"pad", mil.integers({0, 0, 0, logitCount - scored})}, {"constant_val", mil.real(-1e4)}},
              "fp32", {1, logitCount});
    mil.returns({"logits"});
    return mil.write(folder, std::string(norvox::ModelNames::Canary::projection));
}

Matrix CanaryMilNetworks::preprocess(const std::vector<float>& audio, std::int64_t& validFrames) const {
    return features_.apply(Matrix(audio.begin(), audio.end()), validFrames);
}

// Has no transposes, unlike the graph: the result keeps one row of hidden values per frame, the
// layout that decode's attention takes.
Matrix CanaryMilNetworks::encode(const Matrix& mel) const {
    const auto conv = subsample_.apply(mel);
    return mil::roundedToHalf(encoderNorm_.apply(widen_.apply(conv)));
}

// Returns the tokens without the end token, plus the narrowest margin of the decisions, which
// shows how close a small numeric difference could come to changing a token. The prompt must hold
// at least one id, because the first step reads the last filled row, and no more than `positions`
// ids.
CanaryMilNetworks::Decoded CanaryMilNetworks::decode(const std::vector<float>& audio,
                                                     const std::vector<int>& prompt) const {
    std::int64_t melValid = 0;
    const auto encoded = encode(preprocess(audio, melValid));
    // With no valid mel frames the division gives 0; the clamp leaves one encoder frame unmasked.
    const auto valid = std::clamp<std::int64_t>((melValid + kernel - 1) / kernel, 1, frames);
    std::vector<double> encoderMask(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t)
        encoderMask[static_cast<std::size_t>(t)] = t < valid ? 0.0 : -1e4;

    // The margin starts at a value large enough for the first decision to replace it.
    Decoded decoded{{}, 1e9};
    std::vector<int> ids;
    Matrix embedded; // the embeddings of the filled positions
    // ids and embedded grow together, one id and one row of hidden values per call, and the
    // position is the count before the push. The sum is made in float to round as the graph's fp32
    // add does.
    const auto fill = [&](int id) {
        const auto position = static_cast<std::int64_t>(ids.size());
        ids.push_back(id);
        for (std::int64_t h = 0; h < hidden; ++h)
            embedded.push_back(static_cast<float>(embedding_[at(id % scored, hidden, h)]) +
                               static_cast<float>(positionEmbedding_[at(position, hidden, h)]));
    };
    for (const int id : prompt)
        fill(id);
    while (static_cast<std::int64_t>(ids.size()) < positions) {
        const auto last = rows(embedded, hidden, static_cast<std::int64_t>(ids.size()) - 1, 1);
        // Only the last filled position decides the next token, so one query row is enough. No
        // mask is needed, as embedded holds filled positions only.
        const auto self = mil::attention(last, embedded, embedded, hidden);
        const auto query = queryNorm_.apply(self);
        const auto cross = mil::attention(query, encoded, encoded, hidden, encoderMask);
        const auto scores = projection_.apply(outputNorm_.apply(mil::added(self, cross)));
        const auto decision = mil::argmaxRows(scores, scored);
        // Taken before the end token is tested, so the decision to stop counts towards the margin
        // too.
        decoded.smallestMargin = std::min(decoded.smallestMargin, decision.smallestMargin);
        const int token = decision.indices.front();
        if (token == eos) break;
        decoded.tokens.push_back(token);
        fill(token);
    }
    return decoded;
}

} // namespace testsupport::canary
