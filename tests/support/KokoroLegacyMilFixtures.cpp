/*
 * Defines one small speech network twice: write emits it as seven compiled program bundles with a
 * vocabulary and a voice, and speak calculates it directly in doubles as a reference. Both use the
 * weights, embeddings and voice set up by the constructor, so a change to the arithmetic of one
 * must be made in the other. speak rounds to half precision where the programs hold fp16 values.
 * The data runs from ids to token features and durations, is spread over frames, and ends as four
 * samples per frame.
 */
#include "tests/support/KokoroLegacyMilFixtures.hpp"

#include "tests/support/KokoroFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace testsupport::kokoro {
namespace {

using mil::Dense;
using mil::Dims;
using mil::half;
using mil::Matrix;
using mil::MilWriter;

constexpr int H = KokoroLegacyMilChain::hidden;
constexpr int K = KokoroLegacyMilChain::samplesPerFrame;
constexpr int styleWidth = 128;
constexpr int vocabularySize = 31; // the ids of vocabEntries and the start and end id 0
constexpr int packRows = 510;
constexpr int maximumTokens = 512;
// Both constants are the same negative marker; the two names only tell the reader which axis is
// meant. The shape texts below therefore treat token and frame axes alike.
constexpr std::int64_t T = -1; // the flexible token count
constexpr std::int64_t F = -1; // the frame count, the sum of the durations

template <class Function> Matrix mapped(Matrix values, Function function) {
    for (auto& value : values)
        value = function(value);
    return values;
}

// Used in speak wherever the matching program step yields an fp16 tensor.
Matrix halves(Matrix values) { return mil::roundedToHalf(std::move(values)); }

// A flexible dimension is written as 1, so {1, T, 8} becomes "[1, 1, 8]"; a scalar's empty shape
// becomes "[]".
std::string shapeText(const Dims& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dims[i] < 0 ? 1 : dims[i]);
    return text + "]";
}

// The flexible-shape attribute of a stage: every input's default shape and, for the flexible
// ones, each dimension's range (1 to 512 for a flexible one), written as texts in a
// dictionary (how a compiler spells the attribute's value is not known here; the cache repair
// looks only for its name).
std::string flexibleShapes(const std::vector<std::pair<std::string, Dims>>& inputs) {
    // For input_ids with {1, T}, defaults gets "input_ids: [1, 1]" and ranges gets "input_ids:
    // [[1, 1], [1, 512]]".
    std::string defaults, ranges;
    for (const auto& [name, dims] : inputs) {
        defaults += (defaults.empty() ? "" : ", ") + name + ": " + shapeText(dims);
        // An input of fixed shape, such as style_s, is listed among the defaults but has no range
        // entry.
        if (std::none_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; })) continue;
        std::string range;
        for (const auto d : dims)
            range += (range.empty() ? "[" : ", [") +
                     (d < 0 ? "1, " + std::to_string(maximumTokens) : std::to_string(d) + ", " + std::to_string(d)) +
                     "]";
        ranges += (ranges.empty() ? "" : ", ") + name + ": [" + range + "]";
    }
    return "[FlexibleShapeInformation = dict<string, string>({{\"DefaultShapes\", \"{" + defaults +
           "}\"}, {\"RangeDims\", \"{" + ranges + "}\"}})]";
}

// A function whose parameters go into its flexible-shape attribute as they are declared.
class Stage {
public:
    // The shape is recorded here for write, and the returned text is what later operations take as
    // their argument.
    std::string input(const std::string& name, const std::string& type, const Dims& dims) {
        inputs_.emplace_back(name, dims);
        return mil.input(name, type, dims);
    }
    // Serves intermediate values. Stage outputs go through mil.named instead, because write lists
    // them by fixed names. In this and the helpers below, dims is the result's shape, which the
    // caller must work out.
    std::string op(const std::string& kind, const MilWriter::Arguments& arguments, const std::string& type,
                   const Dims& dims) {
        return mil.op(kind, arguments, type, dims);
    }
    std::string expand(const std::string& x, std::int64_t axis, const std::string& type, const Dims& dims) {
        return op("expand_dims", {{"x", x}, {"axes", mil.integers({axis})}}, type, dims);
    }
    // Swaps the last two axes of a rank 3 tensor, which turns channel-first into token- or
    // frame-first and back.
    std::string transposed(const std::string& x, const std::string& type, const Dims& dims) {
        return op("transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, type, dims);
    }
    std::string squeezed(const std::string& x, std::int64_t axis, const std::string& type, const Dims& dims) {
        return op("squeeze", {{"x", x}, {"axes", mil.integers({axis})}}, type, dims);
    }
    std::string binary(const std::string& kind, const std::string& x, const std::string& y, const std::string& type,
                       const Dims& dims) {
        return op(kind, {{"x", x}, {"y", y}}, type, dims);
    }
    std::string unary(const std::string& kind, const std::string& x, const std::string& type, const Dims& dims) {
        return op(kind, {{"x", x}}, type, dims);
    }
    // Call it last: the attribute is built from the inputs declared up to this point, and the
    // outputs must already have been named.
    void write(const std::filesystem::path& folder, const std::string& bundle,
               const std::vector<std::string>& outputs) {
        mil.attributes(flexibleShapes(inputs_));
        mil.returns(outputs);
        mil.write(folder, bundle);
    }

    // Public because the dense layers and the named outputs write to it directly.
    MilWriter mil{"ios17"};

private:
    std::vector<std::pair<std::string, Dims>> inputs_;
};

} // namespace

// The dense sizes are outputs first, then inputs: duration_ maps 8 channels to 1 value.
// noiseTimbre_ is the one layer without "fp16", since the noise stage works in fp32. The voice has
// 510 rows of 256 values, two halves of 128 each.
KokoroLegacyMilChain::KokoroLegacyMilChain()
    : embeddings_(mil::noise(static_cast<std::size_t>(vocabularySize * H), 1.0, 101)),
      voice_(mil::noise(static_cast<std::size_t>(packRows * 2 * styleWidth), 1.0, 102)),
      albert_(H, H, 103, 1.0, "fp16"), postStyle_(H, styleWidth, 104, 0.3, "fp16"), duration_(1, H, 105, 1.0, "fp16"),
      text_(H, H, 106, 1.0, "fp16"), prosodyText_(2, H, 107, 1.0, "fp16"),
      prosodyStyle_(2, styleWidth, 108, 0.3, "fp16"), noiseTimbre_(2, styleWidth, 109, 0.3),
      vocoderFeatures_(K, H + 4, 110, 1.0, "fp16"), vocoderTimbre_(K, styleWidth, 111, 0.3, "fp16") {
    // The table is written as an fp16 constant, so speak must start from the same rounded values.
    embeddings_ = halves(std::move(embeddings_));
    for (auto& value : voice_)
        value = static_cast<float>(value); // the pack stores 32-bit floats
}

// Each block is one stage with its own Stage object. Names and types differ where stages meet: F0
// feeds F0_curve, N feeds N_pred, and the fp32 duration feeds the int32 pred_dur, so the caller
// has to round and convert in between, as speak does.
void KokoroLegacyMilChain::write(const std::filesystem::path& repository) const {
    const auto ane = repository / "ANE";
    const std::string h = "fp16", f = "fp32", i = "int32";
    {
        Stage s;
        const auto ids = s.input("input_ids", i, {1, T});
        const auto mask = s.input("attention_mask", i, {1, T});
        const auto table = s.mil.constant(h, {vocabularySize, H}, embeddings_);
        // Picks one table row of 8 channels per id, so ids must lie in 0 to 30.
        const auto rows = s.op("gather", {{"x", table}, {"indices", ids}, {"axis", s.mil.integer(0)}}, h, {1, T, H});
        // The extra last axis lets the mask spread over the 8 channels; a token with mask 0
        // becomes a row of zeros. speak takes no mask and matches a mask of ones.
        const auto valid = s.expand(s.op("cast", {{"x", mask}, {"dtype", s.mil.text(h)}}, h, {1, T}), 2, h, {1, T, 1});
        const auto masked = s.binary("mul", rows, valid, h, {1, T, H});
        s.mil.named("bert_dur", "tanh", {{"x", albert_.write(s.mil, masked, {1, T, H})}}, h, {1, T, H});
        s.write(ane, "KokoroAlbert", {"bert_dur"});
    }
    {
        Stage s;
        const auto bert = s.input("bert_dur", h, {1, T, H});
        const auto ids = s.input("input_ids", i, {1, T});
        const auto style = s.input("style_s", h, {1, styleWidth});
        const auto speed = s.input("speed", h, {1});
        const auto mask = s.input("attention_mask", i, {1, T});
        // The middle axis of size 1 adds the same style vector to each token.
        const auto styled = s.expand(postStyle_.write(s.mil, style, {1, H}), 1, h, {1, 1, H});
        const auto active = s.unary("tanh", s.binary("add", bert, styled, h, {1, T, H}), h, {1, T, H});
        const auto valid = s.expand(s.op("cast", {{"x", mask}, {"dtype", s.mil.text(h)}}, h, {1, T}), 2, h, {1, T, 1});
        // The mask is applied again after the style was added, since that sum would otherwise
        // leave masked tokens nonzero.
        const auto d = s.mil.named("d", "mul", {{"x", active}, {"y", valid}}, h, {1, T, H});
        const auto raw = s.squeezed(duration_.write(s.mil, d, {1, T, 1}), 2, h, {1, T});
        // Adds about 0.05 times the id before the sigmoid, which ties a token's duration directly
        // to its id: id 20 adds about 1.
        const auto byId = s.binary("mul", s.op("cast", {{"x", ids}, {"dtype", s.mil.text(h)}}, h, {1, T}),
                                   s.mil.real(0.05, h), h, {1, T});
        const auto gate = s.unary("sigmoid", s.binary("add", raw, byId, h, {1, T}), h, {1, T});
        // The sigmoid lies between 0 and 1, so this gives 1 to 4 frames before the division by
        // speed. A gate of 0.5 gives 2.5 frames, or 1.25 at speed 2.
        const auto frames =
            s.binary("add", s.binary("mul", gate, s.mil.real(3, h), h, {1, T}), s.mil.real(1, h), h, {1, T});
        const auto paced = s.binary("real_div", frames, speed, h, {1, T});
        s.mil.named("duration", "cast", {{"x", paced}, {"dtype", s.mil.text(f)}}, f, {1, T});
        // Taken from bert_dur, not from d, so it carries neither the style nor this stage's mask.
        s.mil.named("t_en", "transpose",
                    {{"x", text_.write(s.mil, bert, {1, T, H})}, {"perm", s.mil.integers({0, 2, 1})}}, h, {1, H, T});
        s.write(ane, "KokoroPostAlbert", {"duration", "d", "t_en"});
    }
    {
        Stage s;
        const auto durations = s.input("pred_dur", i, {1, T});
        const auto d = s.input("d", h, {1, T, H});
        const auto tEn = s.input("t_en", h, {1, H, T});
        // Durations 2, 3, 1 give ends 2, 5, 6 and, after the subtraction, starts 0, 2, 5. The
        // second token then owns frames 2 to 4.
        const auto ends = s.op("cumsum", {{"x", durations}, {"axis", s.mil.integer(1)}}, i, {1, T});
        const auto starts = s.binary("sub", ends, durations, i, {1, T});
        const auto total = s.op("reduce_sum", {{"x", durations}, {"axes", s.mil.integers({0, 1})}}, i, {});
        const auto positions =
            s.op("range_1d", {{"end", total}, {"start", s.mil.integer(0)}, {"step", s.mil.integer(1)}}, i, {F});
        // Shaped {1, 1, F} against {1, T, 1}, the comparisons spread to one value per token and
        // frame.
        const auto frame = s.op("reshape", {{"x", positions}, {"shape", s.mil.integers({1, 1, -1})}}, i, {1, 1, F});
        const auto from = s.binary("greater_equal", frame, s.expand(starts, 2, i, {1, T, 1}), "bool", {1, T, F});
        const auto to = s.binary("less", frame, s.expand(ends, 2, i, {1, T, 1}), "bool", {1, T, F});
        // The start is included and the end is not, so neighbouring tokens do not share a frame
        // and no frame between them is left out.
        const auto inside = s.binary("logical_and", from, to, "bool", {1, T, F});
        const auto alignment = s.op("cast", {{"x", inside}, {"dtype", s.mil.text(h)}}, h, {1, T, F});
        // Each column of the alignment has a single 1, so the product copies a token's channels to
        // each of its frames.
        s.mil.named("en", "matmul", {{"x", s.transposed(d, h, {1, H, T})}, {"y", alignment}}, h, {1, H, F});
        s.mil.named("asr", "matmul", {{"x", tEn}, {"y", alignment}}, h, {1, H, F});
        s.write(ane, "KokoroAlignment", {"en", "asr"});
    }
    {
        Stage s;
        const auto en = s.input("en", h, {1, H, F});
        const auto style = s.input("style_s", h, {1, styleWidth});
        const auto text = prosodyText_.write(s.mil, s.transposed(en, h, {1, F, H}), {1, F, 2});
        const auto styled = s.expand(prosodyStyle_.write(s.mil, style, {1, 2}), 1, h, {1, 1, 2});
        const auto both = s.binary("add", text, styled, h, {1, F, 2});
        // Channel 0 becomes the pitch and channel 1 the energy; speak reads them as frame * 2 and
        // frame * 2 + 1.
        const auto split =
            s.mil.ops("split", {{"x", both}, {"num_splits", s.mil.integer(2)}, {"axis", s.mil.integer(2)}},
                      {mil::tensorType(h, {1, F, 1}), mil::tensorType(h, {1, F, 1})});
        const auto pitch = s.unary("tanh", s.squeezed(split[0], 2, h, {1, F}), h, {1, F});
        // The tanh plus 2 keeps the pitch between 1 and 3, while N stays between -1 and 1.
        s.mil.named("F0", "add", {{"x", pitch}, {"y", s.mil.real(2, h)}}, h, {1, F});
        s.mil.named("N", "tanh", {{"x", s.squeezed(split[1], 2, h, {1, F})}}, h, {1, F});
        s.write(ane, "KokoroProsody_v2", {"F0", "N"});
    }
    {
        Stage s;
        const auto pitch = s.input("F0_curve", f, {1, F});
        const auto timbre = s.input("style_timbre", f, {1, styleWidth});
        const auto parts = s.mil.ops("split",
                                     {{"x", noiseTimbre_.write(s.mil, timbre, {1, 2})},
                                      {"num_splits", s.mil.integer(2)},
                                      {"axis", s.mil.integer(1)}},
                                     {mil::tensorType(f, {1, 1}), mil::tensorType(f, {1, 1})});
        // The offset is one number per utterance, taken from the timbre, and is spread over the
        // frames.
        const auto phase = [&](double rate, const std::string& offset) {
            return s.binary("add", s.binary("mul", pitch, s.mil.real(rate), f, {1, F}), offset, f, {1, F});
        };
        s.mil.named("x_source_0", "expand_dims",
                    {{"x", s.unary("sin", phase(1.5, parts[0]), f, {1, F})}, {"axes", s.mil.integers({1})}}, f,
                    {1, 1, F});
        s.mil.named("x_source_1", "expand_dims",
                    {{"x", s.unary("cos", phase(0.7, parts[1]), f, {1, F})}, {"axes", s.mil.integers({1})}}, f,
                    {1, 1, F});
        s.write(ane, "KokoroNoise_v2", {"x_source_0", "x_source_1"});
    }
    {
        Stage s;
        const auto asr = s.input("asr", h, {1, H, F});
        const auto pitch = s.input("F0_curve", h, {1, F});
        const auto energy = s.input("N_pred", h, {1, F});
        const auto source0 = s.input("x_source_0", h, {1, 1, F});
        const auto source1 = s.input("x_source_1", h, {1, 1, F});
        const auto timbre = s.input("style_timbre", h, {1, styleWidth});
        // Joins 8 + 1 + 1 + 1 + 1 = 12 channels. The order must stay the same as in speak, because
        // the dense weights belong to positions.
        const auto features =
            s.op("concat",
                 {{"values", "(" + asr + ", " + s.expand(pitch, 1, h, {1, 1, F}) + ", " +
                                 s.expand(energy, 1, h, {1, 1, F}) + ", " + source0 + ", " + source1 + ")"},
                  {"axis", s.mil.integer(1)}},
                 h, {1, H + 4, F});
        const auto mixed = vocoderFeatures_.write(s.mil, s.transposed(features, h, {1, F, H + 4}), {1, F, K});
        const auto styled = s.expand(vocoderTimbre_.write(s.mil, timbre, {1, K}), 1, h, {1, 1, K});
        const auto shaped = s.unary("tanh", s.binary("add", mixed, styled, h, {1, F, K}), h, {1, F, K});
        s.mil.named("x_pre", "transpose", {{"x", shaped}, {"perm", s.mil.integers({0, 2, 1})}}, h, {1, K, F});
        s.write(ane, "KokoroVocoder", {"x_pre"});
    }
    {
        Stage s;
        const auto pre = s.input("x_pre", f, {1, K, F});
        // The transpose puts a frame's four samples side by side before flattening; without it the
        // first samples of all frames would come first. F in the result shape only marks a
        // flexible axis, whose length is four times the frame count.
        const auto flat =
            s.op("reshape", {{"x", s.transposed(pre, f, {1, F, K})}, {"shape", s.mil.integers({1, -1})}}, f, {1, F});
        s.mil.named("audio", "mul", {{"x", flat}, {"y", s.mil.real(0.5)}}, f, {1, F});
        s.write(ane, "KokoroTail_v2", {"audio"});
    }
    writeVocab(ane / "vocab.json");
    // 130,560 floats make 522,240 bytes, rows in order, each with its timbre half first.
    std::string pack(voice_.size() * sizeof(float), '\0');
    for (std::size_t v = 0; v < voice_.size(); ++v) {
        const auto value = static_cast<float>(voice_[v]);
        std::memcpy(pack.data() + v * sizeof(float), &value, sizeof(float));
    }
    mil::writeFile(ane / "af_heart.bin", pack);
}

KokoroLegacyMilChain::Speech KokoroLegacyMilChain::speak(const std::vector<std::int32_t>& ids, std::size_t phonemeCount,
                                                         double speed) const {
    const auto n = ids.size();
    // Row n - 1 serves n phonemes: 5 phonemes start at value 4 * 256 = 1024. A count of 0 uses the
    // first row and one above 510 the last.
    const auto row =
        static_cast<std::ptrdiff_t>((std::clamp<std::size_t>(phonemeCount, 1, packRows) - 1) * 2 * styleWidth);
    const Matrix timbre(voice_.begin() + row, voice_.begin() + row + styleWidth);
    const auto style = halves(Matrix(voice_.begin() + row + styleWidth, voice_.begin() + row + 2 * styleWidth));
    // The noise stage takes the timbre as fp32 and the vocoder takes it as fp16, so both forms are
    // kept.
    const auto timbreHalf = halves(timbre);

    // albert and postAlbert, token by token
    Matrix rows;
    // The ids index the table unchecked and must be 0 to 30, as for the gather.
    for (const auto id : ids)
        rows.insert(rows.end(), embeddings_.begin() + id * H, embeddings_.begin() + (id + 1) * H);
    const auto bert = halves(mapped(halves(albert_.apply(rows)), [](double v) { return std::tanh(v); }));
    const auto styled = halves(postStyle_.apply(style));
    Matrix d(bert.size());
    // v % H finds the channel, which repeats the style vector for each token. Each half stands for
    // one program step, the addition and then the tanh.
    for (std::size_t v = 0; v < d.size(); ++v)
        d[v] = half(std::tanh(half(bert[v] + styled[v % H])));
    const auto raw = halves(duration_.apply(d));
    const auto tEn = halves(text_.apply(bert));
    Speech speech;
    speech.smallestMargin = 1;
    std::vector<std::size_t> tokenOfFrame;
    for (std::size_t t = 0; t < n; ++t) {
        // Rounds after each step in the program's order, constant included; rounding only the
        // final value could give a different result.
        const auto gate = half(1 / (1 + std::exp(-half(raw[t] + half(ids[t] * half(0.05))))));
        const auto frames = half(half(half(gate * 3) + 1) / half(speed));
        // 2.3 frames have a margin of 0.2 and 2.5 frames have 0. Near 0, a tiny arithmetic
        // difference can change the rounded duration and with it the audio length. A margin is at
        // most 0.5, so the starting value 1 gives way at the first token.
        speech.smallestMargin = std::min(speech.smallestMargin, std::abs(frames - std::floor(frames) - 0.5));
        // A half rounds up here, 2.5 to 3, and the lower bound gives even a very fast token one
        // frame.
        speech.durations.push_back(static_cast<std::int32_t>(std::clamp(std::round(frames), 1.0, 2000.0)));
        // Durations 2 and 3 give 0, 0, 1, 1, 1: the token index for each frame, in place of the
        // alignment matrix.
        tokenOfFrame.insert(tokenOfFrame.end(), static_cast<std::size_t>(speech.durations.back()), t);
    }

    // alignment, then prosody frame by frame
    const auto F = tokenOfFrame.size();
    // F is the real frame count here and hides the constant -1 of the same name.
    Matrix en(F * H), asr(en.size()); // frame-major here
    for (std::size_t frame = 0; frame < F; ++frame) {
        for (int c = 0; c < H; ++c) {
            en[frame * H + c] = d[tokenOfFrame[frame] * H + c];
            asr[frame * H + c] = tEn[tokenOfFrame[frame] * H + c];
        }
    }
    const auto text = halves(prosodyText_.apply(en));
    const auto styleTerms = halves(prosodyStyle_.apply(style));
    // Left unrounded because this layer runs in fp32; the sine and cosine are rounded below, where
    // the vocoder takes them as fp16.
    const auto sources = noiseTimbre_.apply(timbre);
    const auto timbreTerms = halves(vocoderTimbre_.apply(timbreHalf));
    Matrix features;
    for (std::size_t frame = 0; frame < F; ++frame) {
        const auto pitch = half(half(std::tanh(half(text[frame * 2] + styleTerms[0]))) + 2);
        const auto energy = half(std::tanh(half(text[frame * 2 + 1] + styleTerms[1])));
        // Same channel order as the vocoder's concat: asr, pitch, energy, then the two sources.
        features.insert(features.end(), asr.begin() + static_cast<std::ptrdiff_t>(frame * H),
                        asr.begin() + static_cast<std::ptrdiff_t>((frame + 1) * H));
        features.push_back(pitch);
        features.push_back(energy);
        features.push_back(half(std::sin(pitch * 1.5 + sources[0])));
        features.push_back(half(std::cos(pitch * 0.7 + sources[1])));
    }
    const auto mixed = halves(vocoderFeatures_.apply(features));
    // The values already lie frame by frame with four samples each, so no reordering is needed,
    // and v % K finds the sample's timbre term. The final 0.5 is applied unrounded, as the tail
    // works in fp32.
    for (std::size_t v = 0; v < mixed.size(); ++v)
        speech.audio.push_back(0.5 * half(std::tanh(half(mixed[v] + timbreTerms[v % K]))));
    return speech;
}

} // namespace testsupport::kokoro
