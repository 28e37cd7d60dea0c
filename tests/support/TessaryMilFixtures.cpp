/*
 * Holds one small seeded network in two forms: write() emits it as ML Program bundles, and speak()
 * evaluates it in plain loops as the expected result. Both use the embeddings and layers drawn in
 * the constructor, so they agree only while their steps match one for one. speak() also does what
 * lies between and after the models: durations, latent sampling and fades. A change to an
 * operation, constant or rounding in one form must be repeated in the other.
 */
#include "tests/support/TessaryMilFixtures.hpp"

#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace testsupport::tessary {
namespace {

using mil::half;
using mil::Matrix;
using mil::MilWriter;

constexpr int C = TessaryMilNetwork::channels;
constexpr int slots = 512; // the encoder's token axis
constexpr int width = 8;   // the encoder's and the synthesizers' hidden width
constexpr int symbols = 178;
constexpr int hop = 256;  // samples a frame
constexpr int fade = 120; // samples of the fade at each end
constexpr int buckets[] = {256, 384, 512, 640, 768, 896, 1024, 2048};

// Swaps the last two axes. `dims` is the shape after the swap, which the caller has to work out.
std::string transposed(MilWriter& mil, const std::string& x, const std::string& type, const mil::Dims& dims) {
    return mil.op("transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, type, dims);
}

// Rounds before and after the tanh, as an operation with half-precision input and output does.
double tanhHalf(double value) { return half(std::tanh(half(value))); }

} // namespace

// Each layer has its own seed, so their weights differ. The embeddings are rounded to half
// precision here, so the bundle's fp16 table and speak() start from equal numbers. priors_ has 2 ×
// C outputs: the C means first, then the C raw spreads.
TessaryMilNetwork::TessaryMilNetwork()
    : embeddings_(mil::roundedToHalf(mil::noise(static_cast<std::size_t>(symbols * width), 1.0, 201))),
      encoder_(width, width, 202, 1.0, "fp16"), priors_(2 * C, width, 203, 1.0, "fp16"),
      durations_(1, width, 204, 1.0, "fp16"), frames_(width, C, 205, 0.1), samples_(hop, width, 206) {}

void TessaryMilNetwork::write(const std::filesystem::path& repository) const {
    const auto folder = repository / "micro";
    const std::string h = "fp16", f = "fp32";
    {
        MilWriter mil;
        const auto tokens = mil.input("tokens", "int32", {1, slots});
        const auto mask = mil.input("x_mask", f, {1, 1, slots});
        const auto rows = mil.op(
            "gather",
            {{"x", mil.constant(h, {symbols, width}, embeddings_)}, {"indices", tokens}, {"axis", mil.integer(0)}}, h,
            {1, slots, width});
        // The mask becomes [1, 512, 1] to broadcast over the hidden width, and is cast to half
        // because both factors of the product need one type. Where it is 1 the row passes
        // unchanged, which is why speak() can leave it out.
        const auto valid =
            transposed(mil, mil.op("cast", {{"x", mask}, {"dtype", mil.text(h)}}, h, {1, 1, slots}), h, {1, slots, 1});
        const auto masked = mil.op("mul", {{"x", rows}, {"y", valid}}, h, {1, slots, width});
        const auto hidden =
            mil.op("tanh", {{"x", encoder_.write(mil, masked, {1, slots, width})}}, h, {1, slots, width});
        const auto stats = transposed(mil, priors_.write(mil, hidden, {1, slots, 2 * C}), h, {1, 2 * C, slots});
        const auto split = mil.ops("split", {{"x", stats}, {"num_splits", mil.integer(2)}, {"axis", mil.integer(1)}},
                                   {mil::tensorType(h, {1, C, slots}), mil::tensorType(h, {1, C, slots})});
        mil.named("m_p", split[0], h, {1, C, slots});
        const auto spread = mil.op("tanh", {{"x", split[1]}}, h, {1, C, slots});
        mil.named("logs_p", "mul", {{"x", spread}, {"y", mil.real(0.5, h)}}, h, {1, C, slots});
        const auto raw = transposed(mil, durations_.write(mil, hidden, {1, slots, 1}), h, {1, 1, slots});
        const auto bent = mil.op("tanh", {{"x", raw}}, h, {1, 1, slots});
        // Keeps logw between about -0.1 and 1.5, so at speed 1 a token lasts about 0.90 to 4.48
        // frames, which rounds up to 1 to 5.
        const auto scaled = mil.op("mul", {{"x", bent}, {"y", mil.real(0.8, h)}}, h, {1, 1, slots});
        mil.named("logw", "add", {{"x", scaled}, {"y", mil.real(0.7, h)}}, h, {1, 1, slots});
        mil.returns({"m_p", "logs_p", "logw"});
        mil.write(folder, "encoder");
    }
    for (const auto bucket : buckets) {
        MilWriter mil;
        const auto z = mil.input("z_p", f, {1, C, bucket});
        const auto mask = mil.input("y_mask", f, {1, 1, bucket});
        // The frames move to the middle axis so that the dense layer mixes the channels of one
        // frame and not neighbouring frames.
        const auto framed =
            mil.op("tanh", {{"x", frames_.write(mil, transposed(mil, z, f, {1, bucket, C}), {1, bucket, width})}}, f,
                   {1, bucket, width});
        const auto masked =
            mil.op("mul", {{"x", framed}, {"y", transposed(mil, mask, f, {1, bucket, 1})}}, f, {1, bucket, width});
        const auto shaped = mil.op("tanh", {{"x", samples_.write(mil, masked, {1, bucket, hop})}}, f, {1, bucket, hop});
        const auto quiet = mil.op("mul", {{"x", shaped}, {"y", mil.real(0.8)}}, f, {1, bucket, hop});
        // The reshape lays the rows end to end, so frame t fills samples t × 256 to t × 256 + 255.
        mil.named("audio", "reshape", {{"x", quiet}, {"shape", mil.integers({1, bucket * hop})}}, f, {1, bucket * hop});
        mil.returns({"audio"});
        mil.write(folder, "synthesizer_f" + std::to_string(bucket));
    }
}

// Runs the token rows through the encoder layers, turns each logw into a whole number of frames,
// draws that many latent frames around the token's mean, and passes them through the synthesizer
// layers. The encoder part rounds to half after each step, the synthesizer part stays in double.
TessaryMilNetwork::Speech TessaryMilNetwork::speak(const std::vector<std::int32_t>& tokens, double noiseScale,
                                                   double speed, std::uint64_t seed) const {
    // the encoder, token by token (every slot of a token is unmasked)
    Matrix rows;
    // Ids must lie in 0 to 177, as they index the table unchecked. Id 3 copies values 24 to 31.
    for (const auto id : tokens)
        rows.insert(rows.end(), embeddings_.begin() + id * width, embeddings_.begin() + (id + 1) * width);
    auto hidden = mil::roundedToHalf(encoder_.apply(rows));
    std::transform(hidden.begin(), hidden.end(), hidden.begin(), [](double v) { return half(std::tanh(v)); });
    const auto stats = mil::roundedToHalf(priors_.apply(hidden));
    const auto logw = mil::roundedToHalf(durations_.apply(hidden));

    Speech speech;
    // Starts above the largest possible distance, 0.5, so the first token replaces it. Without
    // tokens it stays 1.
    speech.smallestMargin = 1;
    norvox::PairedGaussianNoise noise(seed);
    std::vector<double> latent; // frame-major, C values a frame
    for (std::size_t j = 0; j < tokens.size(); ++j) {
        // The rounding follows the bundle's mul and add one by one, and only exp and the division
        // by speed are in double. A raw value of 0 gives exp(0.7), about 2.014 frames, so 3 after
        // rounding up, with a margin of about 0.014.
        const auto frames = std::exp(half(half(tanhHalf(logw[j]) * half(0.8)) + half(0.7))) / speed;
        // Rounding up jumps at whole numbers, so with a tiny margin a small numeric difference in
        // the bundle could give another frame count and audio of another length.
        speech.smallestMargin = std::min(speech.smallestMargin, std::abs(frames - std::round(frames)));
        speech.durations.push_back(static_cast<std::int64_t>(std::ceil(frames)));
        for (std::int64_t t = 0; t < speech.durations.back(); ++t) {
            // The noise is one sequence, taken channel by channel within a frame and frame by
            // frame across tokens. Another loop order would give each latent value a different
            // draw.
            for (std::size_t k = 0; k < static_cast<std::size_t>(C); ++k) {
                // Each token has a row of 384 values: for token 1 and channel 5 the mean is at 389
                // and the raw spread at 581.
                const auto mean = stats[j * 2 * C + k];
                const auto spread = half(tanhHalf(stats[j * 2 * C + C + k]) * 0.5);
                latent.push_back(mean + noiseScale * noise.next() * std::exp(spread));
            }
        }
    }

    // the synthesizer on the spoken frames (the bucket's later frames are cut away), then the fades
    auto framed = frames_.apply(latent);
    std::transform(framed.begin(), framed.end(), framed.begin(), [](double v) { return std::tanh(v); });
    const auto shaped = samples_.apply(framed);
    for (const auto v : shaped)
        speech.audio.push_back(0.8 * std::tanh(v));
    const auto m = speech.audio.size();
    // Half the length at most, so the two fades cannot overlap. With 120 samples the first and
    // last sample become 0 and the 61st from each end is halved. Empty audio gives length 0 and
    // skips the loop.
    const auto length = std::min<std::size_t>(m / 2, fade);
    for (std::size_t i = 0; i < length; ++i) {
        const auto gain = static_cast<double>(i) / static_cast<double>(length);
        speech.audio[i] *= gain;
        speech.audio[m - 1 - i] *= gain;
    }
    return speech;
}

} // namespace testsupport::tessary
