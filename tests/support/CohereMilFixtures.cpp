/*
 * Keeps one set of random weights for an encoder and a cached decoder and uses it in two ways:
 * write emits Core ML programs and a vocabulary, while decode runs the same arithmetic in plain
 * loops and gives the tokens to expect. The decoder takes one token per step, stores its key and
 * value rows in the caches, attends to them, then attends once to the encoder's frames. The two
 * sides have to agree on the order of operations, on fp32 weights and on where values are rounded
 * to fp16, so an edit to one needs its twin in the other.
 */
#include "tests/support/CohereMilFixtures.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace testsupport::cohere {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t bands = 128;
constexpr std::int64_t melFrames = 3500;
constexpr std::int64_t channels = 32;
constexpr std::int64_t kernel = 8;
// 3500 mel frames in steps of 8 are 437.5, rounded up to 438, so the last frame is half padding.
constexpr std::int64_t frames = 438;
constexpr std::int64_t encoderWidth = 1280;
constexpr std::int64_t layerCount = 8;
constexpr std::int64_t heads = 8;
constexpr std::int64_t positions = 108;
constexpr std::int64_t headWidth = 128;
constexpr std::int64_t width = heads * headWidth;
// This is 1280 − 1024 = 256. Keys are columns 0 to 1023 and values 256 to 1279, so the two overlap
// but differ.
constexpr std::int64_t valueOffset = encoderWidth - width; // values are a frame's last 1024 numbers
constexpr std::int64_t scored = CohereMilNetworks::vocabulary;
constexpr std::int64_t logitCount = 16384;
constexpr int eos = 3;
constexpr int promptLength = 10;

// Gives the row-major offset. It also serves the three-dimensional convolution weights when the
// first two indices are folded into the row: output 1, band 2, tap 3 is at (1 · 128 + 2) · 8 + 3 =
// 1043.
std::size_t at(std::int64_t row, std::int64_t rowWidth, std::int64_t column) {
    return static_cast<std::size_t>(row * rowWidth + column);
}

// Element-wise scales in [0.5, 1.5].
std::vector<double> scaleVector(std::uint64_t seed) {
    auto values = mil::noise(static_cast<std::size_t>(width), 0.5, seed);
    for (auto& v : values)
        v += 1;
    return values;
}

// x·scale + shift, element by element (no shift when it is empty).
Matrix affine(const Matrix& x, const std::vector<double>& scale, const std::vector<double>& shift = {}) {
    Matrix y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] * static_cast<float>(scale[i]) + (shift.empty() ? 0.0 : static_cast<float>(shift[i]));
    return y;
}

// Columns [first, first + count) of every row of a matrix of `rowWidth` columns.
Matrix columns(const Matrix& x, std::int64_t rowWidth, std::int64_t first, std::int64_t count) {
    Matrix y;
    for (std::size_t r = 0; r < x.size() / static_cast<std::size_t>(rowWidth); ++r) {
        const auto row = x.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(rowWidth) + first);
        y.insert(y.end(), row, row + count);
    }
    return y;
}

// Eight heads of attention: query `width` values, keys and values rows of `width`.
Matrix multiHead(const Matrix& query, const Matrix& keys, const Matrix& values, const std::vector<double>& mask) {
    Matrix out;
    for (std::int64_t h = 0; h < heads; ++h) {
        const auto part = mil::attention(columns(query, width, h * headWidth, headWidth),
                                         columns(keys, width, h * headWidth, headWidth),
                                         columns(values, width, h * headWidth, headWidth), headWidth, mask);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The score of an id the scored ids hold (the prompt's ids beyond them score the −10⁴ padding,
// which no penalty or ban can lift), or none.
double* scoreOf(std::vector<double>& scores, int id) {
    return id >= 0 && static_cast<std::size_t>(id) < scores.size() ? &scores[static_cast<std::size_t>(id)] : nullptr;
}

// The set makes an id count once, however often it occurs. Dividing positive scores and
// multiplying negative ones lowers both when the penalty is above 1: with 1.5, a score of 3
// becomes 2 and −2 becomes −3.
void penalise(std::vector<double>& scores, const std::vector<int>& history, double penalty) {
    if (penalty == 1 || history.empty()) return;
    for (const int id : std::set<int>(history.begin(), history.end())) {
        if (auto* score = scoreOf(scores, id)) *score = *score >= 0 ? *score / penalty : *score * penalty;
    }
}

// Bans each id that would complete a run of n ids already in the history. With n = 3 and the
// history 5, 6, 7, 5, 6 the last two ids match the start, so 7 is banned. The loop ends before the
// tail would be compared with itself. An n below 2 turns the ban off.
void banRepeats(std::vector<double>& scores, const std::vector<int>& history, int n) {
    if (n < 2 || history.size() + 1 < static_cast<std::size_t>(n)) return;
    const auto key = static_cast<std::size_t>(n) - 1;
    for (std::size_t i = 0; i + key < history.size(); ++i) {
        if (!std::equal(history.begin() + static_cast<std::ptrdiff_t>(i),
                        history.begin() + static_cast<std::ptrdiff_t>(i + key),
                        history.end() - static_cast<std::ptrdiff_t>(key)))
            continue;
        if (auto* score = scoreOf(scores, history[i + key])) *score = -1e9;
    }
}

} // namespace

CohereMilNetworks::CohereMilNetworks()
    : convWeight_(mil::noise(channels * bands * kernel, 0.1, 31)), convBias_(mil::noise(channels, 0.5, 32)),
      widen_(encoderWidth, channels, 33), encoderNorm_(encoderWidth, 34),
      embedding_(mil::noise(scored * width, 1.0, 35)), positionEmbedding_(mil::noise(positions * width, 1.0, 36)),
      crossScale_(scaleVector(37)), crossNorm_(width, 38), projection_(scored, width, 39) {
    for (std::uint64_t l = 0; l < layerCount; ++l) {
        // Each layer draws six seeds from its own block of ten, 100 to 105 for the first and 170
        // to 175 for the last, so no two weight vectors repeat each other.
        const auto seed = 100 + 10 * l;
        // key scales of both signs, so a position's key does not favour its own query
        layers_.push_back({mil::noise(width, 4.0, seed), mil::noise(width, 0.5, seed + 1), scaleVector(seed + 2),
                           mil::noise(width, 0.5, seed + 3), scaleVector(seed + 4), mil::LayerNorm(width, seed + 5)});
    }
}

void CohereMilNetworks::write(const std::filesystem::path& folder) const {
    writeEncoder(folder);
    writeDecoder(folder);
    auto vocabulary = platform::Json::object();
    // Each id gets a piece of its own, such as "w7" behind the word mark U+2581 for id 7, so a
    // decoded text shows which ids it came from.
    for (int id = 0; id < scored; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    platform::files::writeAtomically(folder / "vocab.json", vocabulary.dump());
}

std::filesystem::path CohereMilNetworks::writeEncoder(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("input_features", "fp32", {1, bands, melFrames});
    mil.input("feature_length", "int32", {1});
    const Dims sequence{1, frames, encoderWidth};
    // The padding is 438 · 8 − 3500 = 4 zeros at the end only. Without them the stride of 8 would
    // give 437 frames.
    const auto conv = mil.op("conv",
                             {{"x", "input_features"},
                              {"weight", mil.constant("fp32", {channels, bands, kernel}, convWeight_)},
                              {"bias", mil.constant("fp32", {channels}, convBias_)},
                              {"strides", mil.integers({kernel})},
                              {"pad_type", mil.text("custom")},
                              {"pad", mil.integers({0, frames * kernel - melFrames})}},
                             "fp32", {1, channels, frames});
    const auto active =
        mil.op("gelu", {{"x", conv}, {"mode", mil.text("TANH_APPROXIMATION")}}, "fp32", {1, channels, frames});
    // The convolution puts channels before time; the dense layer needs the 32 channels of a frame
    // as the last dimension.
    const auto timeMajor =
        mil.op("transpose", {{"x", active}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, frames, channels});
    const auto normed = encoderNorm_.write(mil, widen_.write(mil, timeMajor, sequence), sequence);
    // Adding 7 before the floor division rounds up: 1000 mel frames make 125 valid frames and 1001
    // make 126. encode uses the same formula.
    const auto validFrames =
        mil.op("floor_div",
               {{"x", mil.op("add", {{"x", "feature_length"}, {"y", mil.integer(kernel - 1)}}, "int32", {1})},
                {"y", mil.integer(kernel)}},
               "int32", {1});
    const auto valid = mil::writeValidPositions(mil, mil.integer(frames), validFrames, frames);
    // Frames past the valid ones become exact zeros, after the norm, so that the norm cannot turn
    // them into something else.
    const auto masked = mil.op(
        "mul",
        {{"x", normed},
         {"y", mil.op("reshape", {{"x", valid}, {"shape", mil.integers({1, frames, 1})}}, "fp32", {1, frames, 1})}},
        "fp32", sequence);
    // The arithmetic stays in fp32 and only the result is rounded to half, which is why encode
    // rounds as its very last step.
    mil.named("hidden_states", "cast", {{"x", masked}, {"dtype", mil.text("fp16")}}, "fp16", sequence);
    mil.returns({"hidden_states"});
    return mil.write(folder, "cohere_encoder");
}

std::filesystem::path CohereMilNetworks::writeDecoder(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("input_id", "int32", {1, 1});
    mil.input("position_id", "int32", {1, 1});
    mil.input("encoder_hidden_states", "fp16", {1, frames, encoderWidth});
    mil.input("cross_attention_mask", "fp16", {1, 1, 1, frames});
    mil.input("attention_mask", "fp16", {1, 1, 1, positions});
    const Dims cache{1, heads, positions, headWidth};
    for (std::int64_t l = 0; l < layerCount; ++l) {
        mil.input("k_cache_" + std::to_string(l), "fp16", cache);
        mil.input("v_cache_" + std::to_string(l), "fp16", cache);
    }
    const Dims row{1, 1, width};
    const Dims headRow{1, heads, 1, headWidth};
    const auto fp32 = [&](const std::string& x, const Dims& dims) {
        return mil.op("cast", {{"x", x}, {"dtype", mil.text("fp32")}}, "fp32", dims);
    };
    const auto reshape = [&](const std::string& x, const Dims& dims) {
        return mil.op("reshape", {{"x", x}, {"shape", mil.integers(dims)}}, "fp32", dims);
    };
    const auto vector = [&](const std::vector<double>& values) { return mil.constant("fp32", {width}, values); };
    const auto scaled = [&](const std::string& x, const std::vector<double>& scale) {
        return mil.op("mul", {{"x", x}, {"y", vector(scale)}}, "fp32", row);
    };
    const auto lookUp = [&](const std::string& table, const std::string& indices) {
        return mil.op("gather", {{"x", table}, {"indices", indices}, {"axis", mil.integer(0)}}, "fp32", row);
    };
    // Ids beyond the scored ones wrap around, so a prompt may use ids that the embedding table has
    // no row for. decode takes the same remainder.
    const auto token = mil.op("mod", {{"x", "input_id"}, {"y", mil.integer(scored)}}, "int32", {1, 1});
    auto x = mil.op("add",
                    {{"x", lookUp(mil.constant("fp32", {scored, width}, embedding_), token)},
                     {"y", lookUp(mil.constant("fp32", {positions, width}, positionEmbedding_), "position_id")}},
                    "fp32", row);
    // where this step's row goes in a cache: [0, 0, position, 0] to [1, 8, position + 1, 128]
    const auto position = mil.op("reshape", {{"x", "position_id"}, {"shape", mil.integers({1})}}, "int32", {1});
    // The position is known only at run time, so the corner is joined from parts. Position 5 gives
    // a begin of [0, 0, 5, 0], and adding the size of one row gives an end of [1, 8, 6, 128].
    const auto begin =
        mil.op("concat",
               {{"values", "(" + mil.integers({0, 0}) + ", " + position + ", " + mil.integers({0}) + ")"},
                {"axis", mil.integer(0)}},
               "int32", {4});
    const auto end = mil.op("add", {{"x", begin}, {"y", mil.integers({1, heads, 1, headWidth})}}, "int32", {4});
    const auto selfMask = fp32("attention_mask", {1, 1, 1, positions});
    for (std::int64_t l = 0; l < layerCount; ++l) {
        const auto& layer = layers_[static_cast<std::size_t>(l)];
        // the cache with this step's row written at the position, as the output and as attended to
        const auto written = [&](const std::string& kind, const std::vector<double>& scale,
                                 const std::vector<double>& shift) {
            const auto fresh =
                reshape(mil.op("add", {{"x", scaled(x, scale)}, {"y", vector(shift)}}, "fp32", row), headRow);
            const auto name = kind + "_cache_" + std::to_string(l);
            mil.named(name + "_out", "slice_update",
                      {{"x", name},
                       {"update", mil.op("cast", {{"x", fresh}, {"dtype", mil.text("fp16")}}, "fp16", headRow)},
                       {"begin", begin},
                       {"end", end}},
                      "fp16", cache);
            return fp32(name + "_out", cache);
        };
        const auto keys = written("k", layer.keyScale, layer.keyShift);
        const auto values = written("v", layer.valueScale, layer.valueShift);
        const auto attended = mil.op("scaled_dot_product_attention",
                                     {{"query", reshape(scaled(x, layer.queryScale), headRow)},
                                      {"key", keys},
                                      {"value", values},
                                      {"attn_mask", selfMask}},
                                     "fp32", headRow);
        x = layer.norm.write(mil, mil.op("add", {{"x", x}, {"y", reshape(attended, row)}}, "fp32", row), row);
    }
    const auto encoded = fp32("encoder_hidden_states", {1, frames, encoderWidth});
    // The 438 frames need a reshape to [1, 438, 8, 128] and then a transpose; reshaping straight
    // to eight heads would mix numbers of different frames. The single query row gets by without
    // this, because its heads already lie one after the other.
    const auto heads4 = [&](std::int64_t first) {
        const auto part = mil.op(
            "slice_by_index",
            {{"x", encoded}, {"begin", mil.integers({0, 0, first})}, {"end", mil.integers({1, frames, first + width})}},
            "fp32", {1, frames, width});
        return mil.op("transpose",
                      {{"x", reshape(part, {1, frames, heads, headWidth})}, {"perm", mil.integers({0, 2, 1, 3})}},
                      "fp32", {1, heads, frames, headWidth});
    };
    // Cross attention comes once, after the last layer, and not inside each layer.
    const auto cross = mil.op("scaled_dot_product_attention",
                              {{"query", reshape(scaled(x, crossScale_), headRow)},
                               {"key", heads4(0)},
                               {"value", heads4(valueOffset)},
                               {"attn_mask", fp32("cross_attention_mask", {1, 1, 1, frames})}},
                              "fp32", headRow);
    x = crossNorm_.write(mil, mil.op("add", {{"x", x}, {"y", reshape(cross, row)}}, "fp32", row), row);
    // The pad list holds a before and an after amount for each of the three dimensions, so only
    // the end of the last one grows. The filler of −10⁴ stays finite in fp16, whose largest value
    // is 65504.
    const auto scores = mil.op("pad",
                               {{"x", projection_.write(mil, x, {1, 1, scored})},
                                {"pad", mil.integers({0, 0, 0, 0, 0, logitCount - scored})},
                                {"constant_val", mil.real(-1e4)}},
                               "fp32", {1, 1, logitCount});
    mil.named("logits", "cast", {{"x", scores}, {"dtype", mil.text("fp16")}}, "fp16", {1, 1, logitCount});
    // The names must match the outputs set above, two caches for each layer next to the logits.
    std::vector<std::string> outputs{"logits"};
    for (std::int64_t l = 0; l < layerCount; ++l) {
        outputs.push_back("k_cache_" + std::to_string(l) + "_out");
        outputs.push_back("v_cache_" + std::to_string(l) + "_out");
    }
    mil.returns(outputs);
    return mil.write(folder, "cohere_decoder_cache_external_v2");
}

// Takes the mel as one vector of at least 3500 values for each of the 128 bands. The result is
// filled frame by frame, so it needs no counterpart to the program's transpose.
Matrix CohereMilNetworks::encode(const std::vector<std::vector<float>>& mel, int featureLength) const {
    Matrix conv(static_cast<std::size_t>(frames * channels));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t o = 0; o < channels; ++o) {
            double sum = static_cast<float>(convBias_[static_cast<std::size_t>(o)]);
            for (std::int64_t c = 0; c < bands; ++c) {
                const auto& band = mel[static_cast<std::size_t>(c)];
                // The second bound stands for the zero padding: the last frame starts at 437 · 8 =
                // 3496 and has just four mel frames to read.
                for (std::int64_t k = 0; k < kernel && t * kernel + k < melFrames; ++k)
                    sum += static_cast<float>(convWeight_[at(o * bands + c, kernel, k)]) *
                           band[static_cast<std::size_t>(t * kernel + k)];
            }
            conv[at(t, channels, o)] = mil::geluTanh(sum);
        }
    }
    auto hidden = encoderNorm_.apply(widen_.apply(conv));
    const auto valid = (featureLength + kernel - 1) / kernel;
    // The min keeps the start of the fill inside the matrix when featureLength is longer than the
    // mel.
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(std::min(valid, frames) * encoderWidth), hidden.end(), 0.0);
    return mil::roundedToHalf(std::move(hidden));
}

// Runs the greedy loop that feeds the decoder one token at a time. The prompt has to hold at least
// ten ids; further ones are not read.
CohereMilNetworks::Decoded CohereMilNetworks::decode(const std::vector<std::vector<float>>& mel, int featureLength,
                                                     const std::vector<int>& prompt, int maxNewTokens,
                                                     double repetitionPenalty, int noRepeatNgram) const {
    const auto hidden = encode(mel, featureLength);
    const auto keys = columns(hidden, encoderWidth, 0, width);
    const auto values = columns(hidden, encoderWidth, valueOffset, width);
    // This count scales the length by 438 / 3500 and rounds up, unlike the encoder's division by
    // 8. A length of 1000 gives 126 open frames here and 125 non-zero ones from encode, so the
    // formulas are not interchangeable. At least one frame stays open, even for length 0.
    const auto valid = std::max<std::int64_t>(
        1, std::min<std::int64_t>(
               frames, static_cast<std::int64_t>(std::ceil(featureLength * double(frames) / double(melFrames)))));
    std::vector<double> crossMask(static_cast<std::size_t>(frames), 0.0);
    std::fill(crossMask.begin() + valid, crossMask.end(), -1e4);
    // per layer and head, the caches as the decoder hands them back: positions × head width, in fp16
    std::vector<std::vector<Matrix>> keyCaches(
        layerCount, std::vector<Matrix>(heads, Matrix(static_cast<std::size_t>(positions * headWidth), 0.0)));
    auto valueCaches = keyCaches;

    // The margin starts at infinity and stays there if the loop ends before it chooses a token.
    Decoded decoded{{}, std::numeric_limits<double>::infinity()};
    std::vector<int> history;
    int next = prompt.front();
    // The limit counts fed tokens, the prompt included. It stops at 108 because the caches and the
    // position table have that many rows; a maxNewTokens of 200 gives 108 and not 210.
    const auto limit = std::clamp(promptLength + maxNewTokens, 0, static_cast<int>(positions));
    for (int step = 0; step < limit; ++step) {
        Matrix x(static_cast<std::size_t>(width));
        // Both terms are floats, so the sum is rounded to fp32 like the add in the program.
        for (std::int64_t d = 0; d < width; ++d)
            x[static_cast<std::size_t>(d)] = static_cast<float>(embedding_[at(next % scored, width, d)]) +
                                             static_cast<float>(positionEmbedding_[at(step, width, d)]);
        std::vector<double> selfMask(static_cast<std::size_t>(positions), 0.0);
        // Step 2 leaves positions 0 to 2 open and closes 3 to 107, whose cache rows are still
        // zero.
        std::fill(selfMask.begin() + step + 1, selfMask.end(), -1e4);
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            const auto& layer = layers_[l];
            const auto freshKey = affine(x, layer.keyScale, layer.keyShift);
            const auto freshValue = affine(x, layer.valueScale, layer.valueShift);
            const auto query = affine(x, layer.queryScale);
            Matrix attended;
            for (std::int64_t h = 0; h < heads; ++h) {
                // the step's row goes into the fp16 caches, and attention reads them
                auto& keys = keyCaches[l][static_cast<std::size_t>(h)];
                auto& values = valueCaches[l][static_cast<std::size_t>(h)];
                const auto store = [&](Matrix& cache, const Matrix& fresh) {
                    const auto row = mil::roundedToHalf(columns(fresh, width, h * headWidth, headWidth));
                    // Only row `step` of the head is overwritten, and the rows of earlier steps
                    // stay as they were stored.
                    std::copy(row.begin(), row.end(), cache.begin() + static_cast<std::ptrdiff_t>(step * headWidth));
                };
                store(keys, freshKey);
                store(values, freshValue);
                const auto part =
                    mil::attention(columns(query, width, h * headWidth, headWidth), keys, values, headWidth, selfMask);
                attended.insert(attended.end(), part.begin(), part.end());
            }
            // The norm follows the residual sum, in the order the program emits them.
            x = layer.norm.apply(mil::added(x, attended));
        }
        x = crossNorm_.apply(mil::added(x, multiHead(affine(x, crossScale_), keys, values, crossMask)));
        auto scores = projection_.apply(x);
        penalise(scores, history, repetitionPenalty);
        banRepeats(scores, history, noRepeatNgram);
        // The token fed in this step joins the history only after the scores are adjusted, so the
        // penalty and the ban look at the tokens of earlier steps. Moving this line changes which
        // tokens are chosen.
        history.push_back(next);
        // Steps 0 to 8 only fill the caches, and their scores are dropped in favour of the next
        // prompt id. Step 9 feeds the tenth id and is the first to choose a token.
        if (step < promptLength - 1) {
            next = prompt[static_cast<std::size_t>(step) + 1];
            continue;
        }
        const auto decision = mil::argmaxRows(scores, scored);
        // Taken before the end check, so the choice to stop counts too. The program rounds its
        // logits to fp16 while these scores stay unrounded, and a small margin shows that the two
        // could choose differently.
        decoded.smallestMargin = std::min(decoded.smallestMargin, decision.smallestMargin);
        next = decision.indices.front();
        // The end token stops the loop and is not part of the returned tokens.
        if (next == eos) break;
        decoded.tokens.push_back(next);
    }
    return decoded;
}

} // namespace testsupport::cohere
