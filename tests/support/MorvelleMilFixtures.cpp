/*
 * Builds a small text and acoustic network with fixed seeded weights and computes the same speech
 * in plain loops, as the expected audio for an engine that runs the bundles. speak also does the
 * work between the two models: it turns durations into frame counts, repeats each token's features
 * over its frames and draws the noise. The two forms share only the layers and the table, so a
 * change to an activation, a constant or the channel order in write must be repeated in speak, and
 * the reverse.
 */
#include "tests/support/MorvelleMilFixtures.hpp"

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "tests/support/KokoroFixtures.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::morvelle {
namespace {

using mil::Matrix;
using mil::MilWriter;

constexpr int width = 8; // the text model's hidden width
constexpr int prosodyChannels = 224;
constexpr int textChannels = 512;
constexpr int hop = 600;           // samples a frame
constexpr int vocabularySize = 31; // the ids of vocabEntries and the boundary id 0
constexpr std::int64_t N = -1, T = -1;
const std::string f = "fp32";

std::string tanhOf(MilWriter& mil, const std::string& x, const mil::Dims& dims) {
    return mil.op("tanh", {{"x", x}}, f, dims);
}
std::string transposed(MilWriter& mil, const std::string& x, const mil::Dims& dims) {
    return mil.op("transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, f, dims);
}

// Standard normals in pairs from the top 24 bits of SplitMix64 words, in single precision with
// the angle's factor 6.283185, as the engine's recipe draws them.
std::vector<float> gaussians(std::uint64_t seed, std::size_t count) {
    // A zero seed is replaced by the generator's increment, so seed 0 and that constant give the
    // same noise.
    norvox::SplitMix64 generator(seed == 0 ? norvox::SplitMix64::increment : seed);
    std::vector<float> values;
    // Each pass adds two values, so an odd count returns one extra; speak reads only as many as it
    // has samples.
    while (values.size() < count) {
        const float u1 = generator.nextUnit24();
        const float u2 = generator.nextUnit24();
        const float r = std::sqrt(-2.0F * std::log(u1));
        values.push_back(r * std::cos(u2 * 6.283185F));
        values.push_back(r * std::sin(u2 * 6.283185F));
    }
    return values;
}

} // namespace

MorvelleMilNetwork::MorvelleMilNetwork()
    : table_(mil::noise(static_cast<std::size_t>(vocabularySize * width), 1.0, 401)), hidden_(width, width, 402),
      duration_(1, width, 403), prosody_(prosodyChannels, width, 404), text_(textChannels, width, 405),
      acoustic_(hop, prosodyChannels + textChannels, 406, 0.05) {}

void MorvelleMilNetwork::write(const std::filesystem::path& repository) const {
    const auto folder = repository / "int8";
    {
        MilWriter mil;
        const auto ids = mil.input("input_ids", "int32", {1, N});
        // Axis 0 picks whole table rows: id 3 yields values 24 to 31 of table_, the same slice
        // speak copies.
        const auto rows = mil.op(
            "gather",
            {{"x", mil.constant(f, {vocabularySize, width}, table_)}, {"indices", ids}, {"axis", mil.integer(0)}}, f,
            {1, N, width});
        const auto hidden = tanhOf(mil, hidden_.write(mil, rows, {1, N, width}), {1, N, width});
        const auto raw =
            mil.op("squeeze", {{"x", duration_.write(mil, hidden, {1, N, 1})}, {"axes", mil.integers({2})}}, f, {1, N});
        const auto gate = mil.op("sigmoid", {{"x", raw}}, f, {1, N});
        // The sigmoid keeps each duration between 1.2 and 3.2 frames; a raw value of 0 gives 2 *
        // 0.5 + 1.2 = 2.2.
        mil.named("duration", "add",
                  {{"x", mil.op("mul", {{"x", gate}, {"y", mil.real(2)}}, f, {1, N})}, {"y", mil.real(1.2)}}, f,
                  {1, N});
        // The dense layers put channels last, whereas the outputs are channel-major, hence the
        // transpose.
        mil.named("d",
                  transposed(mil,
                             tanhOf(mil, prosody_.write(mil, hidden, {1, N, prosodyChannels}), {1, N, prosodyChannels}),
                             {1, prosodyChannels, N}),
                  f, {1, prosodyChannels, N});
        mil.named("asr_tok",
                  transposed(mil, tanhOf(mil, text_.write(mil, hidden, {1, N, textChannels}), {1, N, textChannels}),
                             {1, textChannels, N}),
                  f, {1, textChannels, N});
        mil.returns({"duration", "d", "asr_tok"});
        mil.write(folder, "MorvelleText");
    }
    {
        MilWriter mil;
        const auto en = mil.input("en", f, {1, prosodyChannels, T});
        const auto asr = mil.input("asr", f, {1, textChannels, T});
        const auto noise = mil.input("noise", f, {1, 1, T});
        // Prosody comes first, giving 736 channels. speak fills its frame rows in the same order;
        // otherwise the acoustic weights would meet the wrong channels.
        const auto joined = mil.op("concat", {{"values", "(" + en + ", " + asr + ")"}, {"axis", mil.integer(1)}}, f,
                                   {1, prosodyChannels + textChannels, T});
        const auto framed =
            acoustic_.write(mil, transposed(mil, joined, {1, T, prosodyChannels + textChannels}), {1, T, hop});
        // Row-major flattening lays the 600 samples of each frame end to end, so sample k of frame
        // t lands at 600 * t + k.
        const auto flat = mil.op("reshape", {{"x", framed}, {"shape", mil.integers({1, -1})}}, f, {1, T});
        const auto breath =
            mil.op("mul",
                   {{"x", mil.op("reshape", {{"x", noise}, {"shape", mil.integers({1, -1})}}, f, {1, T})},
                    {"y", mil.real(0.1)}},
                   f, {1, T});
        mil.named("audio", "tanh", {{"x", mil.op("add", {{"x", flat}, {"y", breath}}, f, {1, T})}}, f, {1, T});
        mil.returns({"audio"});
        mil.write(folder, "MorvelleAcoustic");
    }
    kokoro::writeVocab(folder / "vocab.json");
}

MorvelleMilNetwork::Speech MorvelleMilNetwork::speak(const std::vector<std::int32_t>& ids, double speed,
                                                     std::uint64_t seed) const {
    // Each id must lie in 0 to 30, since it serves directly as a row offset into the table.
    Matrix rows;
    for (const auto id : ids)
        rows.insert(rows.end(), table_.begin() + id * width, table_.begin() + (id + 1) * width);
    auto hidden = hidden_.apply(rows);
    std::transform(hidden.begin(), hidden.end(), hidden.begin(), [](double v) { return std::tanh(v); });
    const auto raw = duration_.apply(hidden);
    const auto d = prosody_.apply(hidden);
    const auto asr = text_.apply(hidden);

    Speech speech;
    // The distance to a rounding boundary is at most 0.5, so the first token replaces this value;
    // with no ids it stays 1.
    speech.smallestMargin = 1;
    Matrix frameRows; // per frame: the token's 224 prosody then 512 text features
    for (std::size_t t = 0; t < ids.size(); ++t) {
        const auto frames = (1.2 + 2 / (1 + std::exp(-raw[t]))) / speed;
        // At speed 1 a duration of 2.2 has the margin |0.2 - 0.5| = 0.3. Near zero, single and
        // double precision could round to different frame counts.
        speech.smallestMargin = std::min(speech.smallestMargin, std::abs(frames - std::floor(frames) - 0.5));
        // Speed 8 turns 2.2 into 0.275, which rounds to 0 and is raised to 1, so each token keeps
        // at least one frame.
        speech.frames.push_back(std::max<std::int64_t>(1, std::llround(frames)));
        for (std::int64_t k = 0; k < speech.frames.back(); ++k) {
            for (int c = 0; c < prosodyChannels; ++c)
                frameRows.push_back(std::tanh(d[t * prosodyChannels + static_cast<std::size_t>(c)]));
            for (int c = 0; c < textChannels; ++c)
                frameRows.push_back(std::tanh(asr[t * textChannels + static_cast<std::size_t>(c)]));
        }
    }
    const auto samples = acoustic_.apply(frameRows);
    const auto noise = gaussians(seed, samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        speech.audio.push_back(std::tanh(samples[i] + 0.1 * noise[i]));
    return speech;
}

} // namespace testsupport::morvelle
