/*
 * Builds a small text encoder, decoder and set of vocoders as ML Program bundles, and computes the
 * same pass in double precision. Both sides use the same weight members, so write() and speak()
 * must keep the same layer order, input order, scaling and masking. speak() embeds the tokens,
 * spreads them over the frames, takes four flow steps from the given noise and turns the generated
 * frames into samples. The caller gets the frame count from featuresLength() first, because the
 * noise has to be sized by it.
 */
#include "tests/support/LuxTtsMilFixtures.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::luxtts {
namespace {

using mil::Dims;
using mil::MilWriter;

constexpr int slots = 256;   // token window
constexpr int frames = 1024; // frame window
constexpr int width = 100;   // feature width
constexpr int ids = 512;     // rows of the token table
constexpr int hop = 512;     // output samples a frame
// Kept in ascending order, since bucketFor() returns the first one that is large enough.
constexpr int buckets[] = {282, 555};
constexpr double guidance = 3.0;
const std::string f = "fp32";

std::string op(MilWriter& mil, const std::string& kind, const MilWriter::Arguments& arguments, const Dims& dims) {
    return mil.op(kind, arguments, f, dims);
}
// 1 - mask, as [1, n, 1]
std::string kept(MilWriter& mil, const std::string& mask, std::int64_t n) {
    // The mask holds 1 at padding, so the result is 1 at real positions and 0 at padded ones. The
    // added last axis lets it broadcast over the features.
    const auto valid = op(mil, "sub", {{"x", mil.real(1)}, {"y", mask}}, {1, n});
    return op(mil, "expand_dims", {{"x", valid}, {"axes", mil.integers({2})}}, {1, n, 1});
}

// 282 frames still fit the first bucket and 283 need the second. Above 555 the result is 0, which
// leaves speak() with no vocoder columns.
int bucketFor(std::int64_t generated) {
    for (const auto b : buckets)
        if (b >= generated) return b;
    return 0;
}

} // namespace

// Fixed seeds give the same weights in each instance. The decoder layer takes three feature widths
// because its input joins x, text and speech.
LuxTtsMilNetwork::LuxTtsMilNetwork()
    : table_(mil::noise(static_cast<std::size_t>(ids * width), 1.0, 601)), embed_(width, width, 602, 0.3),
      velocity_(width, 3 * width, 603, 0.1), voice_(width, width, 605), vocoder_(hop, width, 604, 0.05) {}

void LuxTtsMilNetwork::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        const auto tokens = mil.input("tokens", "int32", {1, slots});
        const auto mask = mil.input("padding_mask", f, {1, slots});
        const auto rows =
            op(mil, "gather",
               {{"x", mil.constant(f, {ids, width}, table_)}, {"indices", tokens}, {"axis", mil.integer(0)}},
               {1, slots, width});
        // Masking comes before the dense layer, so a padded slot yields that layer's answer to a
        // zero row whatever its token id. speak() gets the same from its zero pad row.
        const auto masked = op(mil, "mul", {{"x", rows}, {"y", kept(mil, mask, slots)}}, {1, slots, width});
        mil.named("token_embeds", "tanh", {{"x", embed_.write(mil, masked, {1, slots, width})}}, f, {1, slots, width});
        mil.returns({"token_embeds"});
        mil.write(folder / "gpu", "TextEncoder");
    }
    {
        MilWriter mil;
        const auto t = mil.input("t", f, {1});
        const auto x = mil.input("x", f, {1, frames, width});
        const auto text = mil.input("text_condition", f, {1, frames, width});
        const auto speech = mil.input("speech_condition", f, {1, frames, width});
        const auto scale = mil.input("guidance_scale", f, {1});
        const auto mask = mil.input("padding_mask", f, {1, frames});
        // The order x, text, speech must match the order in which speak() appends them to its
        // inputs.
        const auto joined =
            op(mil, "concat", {{"values", "(" + x + ", " + text + ", " + speech + ")"}, {"axis", mil.integer(2)}},
               {1, frames, 3 * width});
        // the prompt's voice reaches every frame through its mean over the window
        const auto voice =
            op(mil, "reduce_mean", {{"x", speech}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}},
               {1, 1, width});
        const auto voiced = op(
            mil, "add",
            {{"x", velocity_.write(mil, joined, {1, frames, width})}, {"y", voice_.write(mil, voice, {1, 1, width})}},
            {1, frames, width});
        // t has the shape [1] and broadcasts, so one time value shifts each channel of each frame.
        const auto timed = op(mil, "add", {{"x", voiced}, {"y", t}}, {1, frames, width});
        const auto guided = op(mil, "mul", {{"x", op(mil, "tanh", {{"x", timed}}, {1, frames, width})}, {"y", scale}},
                               {1, frames, width});
        // Padded frames get zero velocity.
        mil.named("v", "mul", {{"x", guided}, {"y", kept(mil, mask, frames)}}, f, {1, frames, width});
        mil.returns({"v"});
        mil.write(folder / "gpu", "FmDecoder");
    }
    // The dense layer works on one frame at a time, so the same weights serve both bucket lengths.
    for (const auto bucket : buckets) {
        MilWriter mil;
        const auto mel = mil.input("mel", f, {1, width, bucket});
        // The mel arrives channels first; the dense layer needs the 100 channels on the last axis.
        const auto columns = op(mil, "transpose", {{"x", mel}, {"perm", mil.integers({0, 2, 1})}}, {1, bucket, width});
        const auto shaped = op(mil, "tanh", {{"x", vocoder_.write(mil, columns, {1, bucket, hop})}}, {1, bucket, hop});
        // The last axis varies fastest, so the 512 samples of a frame stay together and frames
        // follow in time order: 282 frames give 144384 samples.
        mil.named("audio", "reshape", {{"x", shaped}, {"shape", mil.integers({1, 1, bucket * hop})}}, f,
                  {1, 1, bucket * hop});
        mil.returns({"audio"});
        mil.write(folder / "vocoder", "Vocoder" + std::to_string(bucket));
    }
}

// The text gets as many frames per token as the prompt had, divided by the speed and rounded up.
// With 100 prompt frames, 20 prompt tokens, 50 tokens in total and speed 1 this is 100 + ceil(100
// / 20 * 30) = 250. promptTokens and speed must be above zero.
std::int64_t LuxTtsMilNetwork::featuresLength(const Pass& pass) {
    const auto promptFrames = static_cast<double>(pass.promptMel.size());
    const auto textTokens = static_cast<double>(pass.tokens.size()) - static_cast<double>(pass.promptTokens);
    return static_cast<std::int64_t>(pass.promptMel.size()) +
           static_cast<std::int64_t>(
               std::ceil(promptFrames / static_cast<double>(pass.promptTokens) * textTokens / pass.speed));
}

// Needs at least one token and exactly featuresLength(pass) × 100 noise values, because x is
// indexed by frame and updated over its whole size.
LuxTtsMilNetwork::Speech LuxTtsMilNetwork::speak(const Pass& pass) const {
    const auto prompt = static_cast<std::int64_t>(pass.promptMel.size());
    const auto total = featuresLength(pass);
    const auto tokenCount = static_cast<std::int64_t>(pass.tokens.size());
    // one embedding row per token, then the pad slot
    mil::Matrix rows;
    for (const auto id : pass.tokens)
        rows.insert(rows.end(), table_.begin() + id * width, table_.begin() + (id + 1) * width);
    rows.resize(rows.size() + width, 0.0);
    auto embeds = embed_.apply(rows);
    std::transform(embeds.begin(), embeds.end(), embeds.begin(), [](double v) { return std::tanh(v); });

    // Integer division leaves a remainder that goes to the pad slot: 253 frames over 50 tokens
    // give 5 each, and frames 250 to 252 read slot 50.
    const auto perToken = total / tokenCount;
    std::vector<double> x(pass.noise.begin(), pass.noise.end());
    std::vector<double> grid;
    for (int j = 0; j <= 4; ++j) {
        const double s = j / 4.0;
        // Bends the even steps so that they are denser near the start: 0, 1/7, 1/3, 3/5, 1.
        grid.push_back(0.5 * s / ((0.5 - 1) * s + 1));
    }
    mil::Matrix voiceMean(width, 0.0);
    // The sum is divided by the full window of 1024 frames, not by the prompt length, because the
    // model's mean also counts the zero frames after the prompt.
    for (const auto& frame : pass.promptMel)
        for (int c = 0; c < width; ++c)
            voiceMean[static_cast<std::size_t>(c)] += 0.1 * frame[static_cast<std::size_t>(c)] / frames;
    const auto voice = voice_.apply(voiceMean);
    for (int k = 0; k < 4; ++k) {
        mil::Matrix inputs;
        for (std::int64_t i = 0; i < total; ++i) {
            const auto token = i < tokenCount * perToken ? i / perToken : tokenCount;
            inputs.insert(inputs.end(), x.begin() + i * width, x.begin() + (i + 1) * width);
            inputs.insert(inputs.end(), embeds.begin() + token * width, embeds.begin() + (token + 1) * width);
            for (int c = 0; c < width; ++c)
                inputs.push_back(
                    i < prompt ? 0.1 * pass.promptMel[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] : 0.0);
        }
        const auto raw = velocity_.apply(inputs);
        // The model receives t as fp32, so the current time is rounded to float to match; the next
        // time is used only in the step arithmetic and stays double.
        const double now = static_cast<float>(grid[static_cast<std::size_t>(k)]),
                     next = grid[static_cast<std::size_t>(k) + 1];
        for (std::size_t v = 0; v < x.size(); ++v) {
            const auto flow = guidance * std::tanh(raw[v] + voice[v % width] + now);
            // Projects the flow to time 1. The next x blends the projected start, x - now * flow,
            // with that end. From x = 1 and flow = 2 at time 0 the end is 3, and at 1/7 the blend
            // gives 6/7 + 3/7 = 9/7. The last step takes the end directly.
            const auto end = x[v] + (1 - now) * flow;
            x[v] = k == 3 ? end : (1 - next) * (x[v] - now * flow) + next * end;
        }
    }

    Speech speech;
    speech.generatedFrames = total - prompt;
    const auto bucket = bucketFor(speech.generatedFrames);
    mil::Matrix columns; // frame-major columns of the vocoder's mel
    // Only frames after the prompt are voiced. The factor 10 undoes the 0.1 applied to the prompt
    // mel, and unused columns of the bucket hold the log floor, about -16.1.
    for (int j = 0; j < bucket; ++j)
        for (int c = 0; c < width; ++c)
            columns.push_back(j < speech.generatedFrames ? 10 * x[static_cast<std::size_t>((prompt + j) * width + c)]
                                                         : std::log(1e-7));
    const auto samples = vocoder_.apply(columns);
    // The audio is one hop shorter than the generated frames: 150 frames give 149 * 512 = 76288
    // samples, and the rest of the bucket is dropped.
    const auto count =
        std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), hop * speech.generatedFrames - hop);
    for (std::int64_t i = 0; i < count; ++i)
        speech.audio.push_back(std::clamp(std::tanh(samples[static_cast<std::size_t>(i)]), -1.0, 1.0));
    return speech;
}

} // namespace testsupport::luxtts
