/*
 * Builds one set of small text-to-speech networks in two forms that share their weights. The
 * constructor fills the tables from fixed seeds; write() emits them as four kinds of ML Program
 * with two JSON files, and speak() evaluates the same formulas in double precision to give the
 * expected duration and audio. Text ids and styles lead to a duration and a text term, the
 * duration sets the number of latent frames, and the denoised frames become samples. A change to a
 * graph in write() needs the same change in speak(), or the two results part.
 */
#include "tests/support/Supertonic3MilFixtures.hpp"

#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::supertonic3 {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr int positions = 128; // text tensor length
constexpr int width = 8;       // embedding width of both text models
constexpr int ids = 98;        // the indexer's ids 1 ... 97 and the padding id 0
constexpr int channels = 144;  // latent_dim 24 × chunk_compress_factor 6
constexpr int hop = 3072;      // samples a latent frame: base_chunk_size 512 × 6
constexpr int sampleRate = 44100;
// dpValues is the 8 × 16 duration style flattened to one row.
constexpr int styleRows = 50, styleWidth = 256, dpValues = 128;
constexpr int buckets[] = {128, 256, 512};
const std::string f = "fp32";

std::string op(MilWriter& mil, const std::string& kind, const MilWriter::Arguments& arguments, const Dims& dims) {
    return mil.op(kind, arguments, f, dims);
}
std::string transposed(MilWriter& mil, const std::string& x, const Dims& dims) {
    return op(mil, "transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, dims);
}
std::string reduced(MilWriter& mil, const std::string& kind, const std::string& x, std::int64_t axis,
                    const Dims& dims) {
    // Without keep_dims the reduced axis disappears, so `dims` must leave it out: [1, 128, 8]
    // reduced over axis 1 is [1, 8].
    return op(mil, kind, {{"x", x}, {"axes", mil.integers({axis})}, {"keep_dims", mil.flag(false)}}, dims);
}
// The rows of `table` for the ids, times the text mask.
std::string maskedRows(MilWriter& mil, const std::vector<double>& table, const std::string& tokens,
                       const std::string& mask) {
    // Gathering on axis 0 swaps each id for its row of 8 values, so [1, 128] ids become [1, 128,
    // 8].
    const auto rows =
        op(mil, "gather", {{"x", mil.constant(f, {ids, width}, table)}, {"indices", tokens}, {"axis", mil.integer(0)}},
           {1, positions, width});
    // The mask turns from [1, 1, 128] into [1, 128, 1] to broadcast over the width; positions with
    // mask 0 become zero rows.
    return op(mil, "mul", {{"x", rows}, {"y", transposed(mil, mask, {1, positions, 1})}}, {1, positions, width});
}
std::string expanded(MilWriter& mil, const std::string& x, std::int64_t axis, const Dims& dims) {
    return op(mil, "expand_dims", {{"x", x}, {"axes", mil.integers({axis})}}, dims);
}

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

} // namespace

// Dense takes its output size before its input size: durationStyle_ maps 128 values to 8. Each
// table has its own fixed seed, so every instance holds the same weights.
Supertonic3MilNetwork::Supertonic3MilNetwork()
    : durationTable_(mil::noise(static_cast<std::size_t>(ids * width), 1.0, 501)),
      textTable_(mil::noise(static_cast<std::size_t>(ids * width), 1.0, 502)),
      durationStyle_(width, dpValues, 503, 0.3), durationOut_(1, width, 504), textStyle_(width, styleWidth, 505, 0.1),
      mix_(channels, channels, 506, 0.1), textTerm_(channels, width, 507), vocoder_(hop, channels, 508, 0.1) {}

std::vector<std::int64_t> Supertonic3MilNetwork::indexer() {
    std::vector<std::int64_t> table(400);
    // The result stays within 1 ... 97 and never hits the padding id 0: scalar 96 gives 97, and
    // scalar 97 starts again at 1.
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::int64_t>(i % 97 + 1);
    return table;
}

void Supertonic3MilNetwork::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        const auto tokens = mil.input("text_ids", "int32", {1, positions});
        const auto mask = mil.input("text_mask", f, {1, 1, positions});
        const auto style = mil.input("style_dp", f, {1, 8, 16});
        // The sum divided by the mask's sum is a mean over the unmasked positions, so at least one
        // mask value must be nonzero.
        const auto sum = reduced(mil, "reduce_sum", maskedRows(mil, durationTable_, tokens, mask), 1, {1, width});
        const auto count = reduced(mil, "reduce_sum", mask, 2, {1, 1});
        const auto pooled = op(mil, "real_div", {{"x", sum}, {"y", count}}, {1, width});
        const auto styled = durationStyle_.write(
            mil, op(mil, "reshape", {{"x", style}, {"shape", mil.integers({1, dpValues})}}, {1, dpValues}), {1, width});
        const auto hidden =
            op(mil, "tanh", {{"x", op(mil, "add", {{"x", pooled}, {"y", styled}}, {1, width})}}, {1, width});
        const auto gate = op(mil, "sigmoid", {{"x", durationOut_.write(mil, hidden, {1, 1})}}, {1, 1});
        // The sigmoid lies between 0 and 1, which keeps the duration between 0.6 and 1.1 seconds:
        // at speed 1 that is 9 to 16 latent frames, well inside the smallest bucket.
        const auto seconds =
            op(mil, "add", {{"x", op(mil, "mul", {{"x", gate}, {"y", mil.real(0.5)}}, {1, 1})}, {"y", mil.real(0.6)}},
               {1, 1});
        mil.named("duration", "reshape", {{"x", seconds}, {"shape", mil.integers({1})}}, f, {1});
        mil.returns({"duration"});
        mil.write(folder, "DurationPredictor");
    }
    {
        MilWriter mil;
        const auto tokens = mil.input("text_ids", "int32", {1, positions});
        const auto mask = mil.input("text_mask", f, {1, 1, positions});
        const auto style = mil.input("style_ttl", f, {1, styleRows, styleWidth});
        const auto styled =
            expanded(mil, textStyle_.write(mil, reduced(mil, "reduce_mean", style, 1, {1, styleWidth}), {1, width}), 1,
                     {1, 1, width});
        const auto rows = maskedRows(mil, textTable_, tokens, mask);
        // The style is added after masking, so masked positions hold tanh(style) and not zero;
        // speak() has to count them in its mean too.
        mil.named("text_emb", "tanh", {{"x", op(mil, "add", {{"x", rows}, {"y", styled}}, {1, positions, width})}}, f,
                  {1, positions, width});
        mil.returns({"text_emb"});
        mil.write(folder, "TextEncoder");
    }
    for (const auto bucket : buckets) {
        MilWriter mil;
        const auto noisy = mil.input("noisy_latent", f, {1, channels, bucket});
        const auto text = mil.input("text_emb", f, {1, positions, width});
        // Declared for the model's interface only: no operation reads this input or text_mask
        // below, and speak() has no term for them here.
        mil.input("style_ttl", f, {1, styleRows, styleWidth});
        const auto mask = mil.input("latent_mask", f, {1, 1, bucket});
        mil.input("text_mask", f, {1, 1, positions});
        const auto step = mil.input("current_step", f, {1});
        const auto total = mil.input("total_step", f, {1});
        // The dense layer works on the last axis, so channels move there and back again around it.
        const auto mixed =
            transposed(mil, mix_.write(mil, transposed(mil, noisy, {1, bucket, channels}), {1, bucket, channels}),
                       {1, channels, bucket});
        // One value a channel, given a frame axis of length 1 so that it broadcasts over the whole
        // bucket.
        const auto texted =
            expanded(mil, textTerm_.write(mil, reduced(mil, "reduce_mean", text, 1, {1, width}), {1, channels}), 2,
                     {1, channels, 1});
        const auto progress =
            op(mil, "mul", {{"x", op(mil, "real_div", {{"x", step}, {"y", total}}, {1})}, {"y", mil.real(0.5)}}, {1});
        auto update = op(mil, "add", {{"x", mixed}, {"y", texted}}, {1, channels, bucket});
        update = op(mil, "tanh", {{"x", op(mil, "add", {{"x", update}, {"y", progress}}, {1, channels, bucket})}},
                    {1, channels, bucket});
        // Masking the update, not the sum, leaves padding frames exactly as they came in.
        update = op(mil, "mul", {{"x", update}, {"y", mask}}, {1, channels, bucket});
        // Each step adds less than 1 / total to a value, so a whole run moves it by less than 1.
        update = op(mil, "real_div", {{"x", update}, {"y", total}}, {1, channels, bucket});
        mil.named("denoised_latent", "add", {{"x", noisy}, {"y", update}}, f, {1, channels, bucket});
        mil.returns({"denoised_latent"});
        mil.write(folder / "VectorEstimatorVariants", "VectorEstimator_L" + std::to_string(bucket) + "_int4");
    }
    {
        MilWriter mil;
        const auto latent = mil.input("latent", f, {1, channels, -1});
        const auto framed =
            op(mil, "tanh", {{"x", vocoder_.write(mil, transposed(mil, latent, {1, -1, channels}), {1, -1, hop})}},
               {1, -1, hop});
        // The samples of a frame are on the last axis, so flattening joins the frames in time
        // order.
        mil.named("wav", "reshape", {{"x", framed}, {"shape", mil.integers({1, -1})}}, f, {1, -1});
        mil.returns({"wav"});
        mil.write(folder, "Vocoder");
    }
    // These numbers must agree with the constants above: 512 × 6 = 3072 for hop and 24 × 6 = 144
    // for channels.
    mil::writeFile(folder / "tts.json", R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
 "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
    mil::writeFile(folder / "unicode_indexer.json", platform::Json(indexer()).dump());
}

// Expects 128 ids and mask values, with ids within 0 ... 97 because they index the tables
// unchecked.
Supertonic3MilNetwork::Speech Supertonic3MilNetwork::speak(const Chunk& chunk) const {
    // duration: the masked mean of the id rows with the style
    Matrix pooled(width, 0.0), durationRows, textRows;
    double valid = 0;
    for (int p = 0; p < positions; ++p) {
        const auto id = static_cast<std::size_t>(chunk.ids[static_cast<std::size_t>(p)]);
        const double m = chunk.mask[static_cast<std::size_t>(p)];
        valid += m;
        for (std::size_t c = 0; c < width; ++c) {
            pooled[c] += durationTable_[id * width + c] * m;
            textRows.push_back(textTable_[id * width + c] * m);
        }
    }
    const auto styled = durationStyle_.apply(Matrix(chunk.styleDp.begin(), chunk.styleDp.end()));
    Matrix hidden(width);
    for (std::size_t c = 0; c < width; ++c)
        hidden[c] = std::tanh(pooled[c] / valid + styled[c]);
    Speech speech;
    const auto predicted = 0.6 + 0.5 * sigmoid(durationOut_.apply(hidden)[0]);
    // Speeds below 0.05 count as 0.05: a prediction of 0.8 s gives 0.4 s at speed 2 and 16 s at
    // speed 0.
    speech.duration = std::max(predicted / std::max(chunk.speed, 0.05), 0.05);

    // text embedding and its mean over the positions
    Matrix styleMean(styleWidth, 0.0);
    for (std::size_t v = 0; v < chunk.styleTtl.size(); ++v)
        styleMean[v % styleWidth] += chunk.styleTtl[v] / styleRows;
    const auto textStyle = textStyle_.apply(styleMean);
    Matrix textMean(width, 0.0);
    // Averages over all 128 positions, masked ones included, as reduce_mean does in the estimator.
    for (std::size_t v = 0; v < textRows.size(); ++v)
        textMean[v % width] += std::tanh(textRows[v] + textStyle[v % width]) / positions;
    const auto textTerm = textTerm_.apply(textMean);

    // the latent drawn channel by channel, denoised frame by frame (the bucket's padding stays zero)
    const auto samples = static_cast<std::int64_t>(speech.duration * sampleRate);
    // Rounds up to whole frames: 1 s is 44100 samples, which need 15 frames.
    const auto frames = static_cast<std::size_t>((samples + hop - 1) / hop);
    std::vector<Matrix> latent(frames, Matrix(channels)); // frame-major
    // The order of draws is part of the result: channel outside, frame inside, u1 before u2.
    // Another order pairs the same random numbers with other latent values.
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t t = 0; t < frames; ++t) {
            const float u1 = chunk.uniforms();
            const float u2 = chunk.uniforms();
            // Box-Muller transform in float arithmetic; the floor of 0.0001 keeps the logarithm
            // finite and the value below about 4.3 in magnitude.
            latent[t][c] = std::cos(6.2831850F * u2) * std::sqrt(-2.0F * std::log(std::max(u1, 0.0001F)));
        }
    }
    for (int step = 0; step < chunk.steps; ++step) {
        // Counts from zero: four steps use 0, 0.125, 0.25 and 0.375.
        const auto progress = 0.5 * step / chunk.steps;
        for (auto& frame : latent) {
            // Computed from the whole frame before the loop changes it, since each channel's
            // update depends on all channels.
            const auto mixed = mix_.apply(frame);
            for (std::size_t c = 0; c < channels; ++c)
                frame[c] += std::tanh(mixed[c] + textTerm[c] + progress) / chunk.steps;
        }
    }
    for (const auto& frame : latent) {
        for (const auto v : vocoder_.apply(frame))
            speech.audio.push_back(std::tanh(v));
    }
    // Cuts the surplus of the last frame: 15 frames hold 46080 samples, of which 1 s keeps 44100.
    speech.audio.resize(std::min(speech.audio.size(), static_cast<std::size_t>(samples)));
    return speech;
}

} // namespace testsupport::supertonic3
