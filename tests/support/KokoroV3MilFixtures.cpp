/*
 * Writes a small working set of speech networks with pseudo-random weights, and computes in plain
 * C++ the audio they should give. write() turns the member matrices into model programs on disk;
 * speak() runs the same matrices through the same operations, rounding to half precision wherever
 * the networks do. Both are const and read the weights drawn once in the constructor, so they can
 * be called in any order. Any change to an operation, its order or its precision in write() needs
 * the same change in speak() or the road it calls, or the expected audio drifts from the models.
 */
#include "tests/support/KokoroV3MilFixtures.hpp"

#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/MilPackage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace testsupport::kokoro::v3set {
namespace {

using mil::Dims;
using mil::half;
using mil::Matrix;
using mil::MilWriter;

constexpr int C = KokoroV3MilSet::channels;
constexpr int Cf = KokoroV3MilSet::featureChannels;
constexpr int P = KokoroV3MilSet::samplesPerValue;
constexpr int idCount = 178;
constexpr int bertWidth = 768;
// A voice row holds two of these halves, 256 values: timbre first, then style.
constexpr int halfStyle = 128;
constexpr int voiceRows = 510;
constexpr int harmonicRows = 22;
constexpr int harmonicsPerValue = 60; // "har" values per F0 value (120T + 1 for 2T)
// Both are -1, the mark of a flexible axis, and differ only for the reader. Fr also stands for
// axes of 2T values, since -1 carries no length.
constexpr std::int64_t Tk = -1;       // a flexible token count
constexpr std::int64_t Fr = -1;       // a flexible frame count
const std::vector<int> textBuckets{32, 64};
// Must stay in ascending order: speak() takes the last entry as the longest utterance the fast
// road can hold.
const std::vector<int> decoderBuckets{120, 200};
const std::string h = "fp16", f = "fp32", i = "int32";

// Applied after each step that the networks run in half precision, so rounding errors build up
// here as they do there.
Matrix toHalves(Matrix values) { return mil::roundedToHalf(std::move(values)); }

template <class Function> Matrix eachMapped(Matrix values, Function function) {
    for (auto& value : values)
        value = function(value);
    return values;
}

// The statements the networks share, on one writer.
struct Writer {
    MilWriter mil{"ios18"};

    std::string op(const std::string& kind, const MilWriter::Arguments& arguments, const std::string& type,
                   const Dims& dims) {
        return mil.op(kind, arguments, type, dims);
    }
    std::string binary(const std::string& kind, const std::string& x, const std::string& y, const std::string& type,
                       const Dims& dims) {
        return op(kind, {{"x", x}, {"y", y}}, type, dims);
    }
    std::string unary(const std::string& kind, const std::string& x, const std::string& type, const Dims& dims) {
        return op(kind, {{"x", x}}, type, dims);
    }
    std::string expand(const std::string& x, std::int64_t axis, const std::string& type, const Dims& dims) {
        return op("expand_dims", {{"x", x}, {"axes", mil.integers({axis})}}, type, dims);
    }
    // Exchanges the last two axes of a three-dimensional tensor. The dense layers work on the last
    // axis, while the models pass channels before time, so this stands on either side of many of
    // them.
    std::string swapped(const std::string& x, const std::string& type, const Dims& dims) {
        return op("transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, type, dims);
    }
    std::string cast(const std::string& x, const std::string& type, const Dims& dims) {
        return op("cast", {{"x", x}, {"dtype", mil.text(type)}}, type, dims);
    }
    std::string reshaped(const std::string& x, const std::vector<std::int64_t>& shape, const std::string& type,
                         const Dims& dims) {
        return op("reshape", {{"x", x}, {"shape", mil.integers(shape)}}, type, dims);
    }
    // Every step of one axis twice: x expanded at `axis` (to `expanded`), tiled by `reps` (2 on
    // the new axis) and reshaped to `shape`.
    std::string doubled(const std::string& x, std::int64_t axis, const std::string& type, const Dims& expanded,
                        const std::vector<std::int64_t>& reps, const std::vector<std::int64_t>& shape,
                        const Dims& dims) {
        const auto tiled =
            op("tile", {{"x", expand(x, axis, type, expanded)}, {"reps", mil.integers(reps)}}, type, [&] {
                // A flexible axis has to stay -1; multiplying it would give -2. For [1, C, -1, 1]
                // with reps {1, 1, 1, 2} the tiled type is [1, C, -1, 2]. The new axis sits right
                // after the doubled one, so a, b becomes a, a, b, b and not a, b, a, b.
                auto out = expanded;
                for (std::size_t d = 0; d < out.size(); ++d)
                    out[d] = out[d] < 0 ? -1 : out[d] * reps[d];
                return out;
            }());
        return reshaped(tiled, shape, type, dims);
    }
};

// A package as the hub ships it, with its weight file even when no constant went to it.
void shipPackage(const MilWriter& mil, const std::filesystem::path& folder, const std::string& name) {
    mil::writePackageFiles(folder, name, mil::packageModel(mil), mil.weights().bytes());
}

// A compiled bundle as the hub ships it, with its weight file even when no constant went to it.
void shipCompiled(const MilWriter& mil, const std::filesystem::path& folder, const std::string& name) {
    const auto bundle = mil.write(folder, name);
    // The file is added only when the writer left none, so weights already written are not
    // replaced.
    if (!std::filesystem::exists(bundle / "weights" / "weight.bin"))
        mil::writeFile(bundle / "weights" / "weight.bin", mil.weights().bytes());
}

// The files under folder/sub, as paths relative to folder.
std::vector<std::string> filesUnder(const std::filesystem::path& folder, const std::string& sub) {
    // Directory iteration has no defined order, so the sort is what makes the manifest the same
    // from run to run. Paths use forward slashes on every platform, as in
    // "fast/native-source.json".
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / sub)) {
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Rows `first`, ... of a row-major matrix of `width` columns.
Matrix rowsOf(const Matrix& values, std::size_t width, std::size_t first, std::size_t count) {
    // Does no range check: first + count must not go past the number of rows.
    return Matrix(values.begin() + static_cast<std::ptrdiff_t>(first * width),
                  values.begin() + static_cast<std::ptrdiff_t>((first + count) * width));
}

} // namespace
} // namespace testsupport::kokoro::v3set

namespace testsupport::kokoro {

// Each matrix has its own seed, so the whole set is the same in every run. Tensors stored as
// half-precision constants are rounded here, which lets speak() use the very values the models
// hold. The pitch weights are scaled to 0.01 because F0 lies between 100 and 200, which would
// otherwise swamp the other terms. The noise offsets and the harmonics layer name no "fp16" type,
// as they work in single precision.
KokoroV3MilSet::KokoroV3MilSet()
    : embeddings_(v3set::toHalves(mil::noise(static_cast<std::size_t>(v3set::idCount * v3set::bertWidth), 1.0, 301))),
      voice_(mil::noise(static_cast<std::size_t>(v3set::voiceRows * 2 * v3set::halfStyle), 1.0, 302)),
      pitchWeights_(v3set::toHalves(mil::noise(v3set::Cf, 0.01, 303))),
      energyWeights_(v3set::toHalves(mil::noise(v3set::Cf, 1.0, 304))), albertNorm_(v3set::bertWidth, 305, "fp16"),
      postStyle_(v3set::C, v3set::halfStyle, 306, 0.3, "fp16"), text_(v3set::C, v3set::bertWidth, 307, 0.06, "fp16"),
      duration_(1, v3set::C, 308, 1.0, "fp16"), textEncoding_(v3set::C, v3set::bertWidth, 309, 0.06, "fp16"),
      prosody_(4, v3set::C, 310, 1.0, "fp16"), prosodyStyle_(4, v3set::halfStyle, 311, 0.3, "fp16"),
      noiseTimbre_(2, v3set::halfStyle, 312, 0.3), vocoder_(v3set::P, v3set::C + 4, 313, 0.4, "fp16"),
      decoder_(v3set::Cf, v3set::C, 314, 1.0, "fp16"), decoderStyle_(v3set::Cf, v3set::halfStyle, 315, 0.3, "fp16"),
      generatorFeatures_(v3set::P, v3set::Cf, 316, 0.5, "fp16"),
      generatorHarmonics_(v3set::P, v3set::harmonicRows, 317, 0.02),
      generatorStyle_(v3set::P, v3set::halfStyle, 318, 0.05, "fp16") {
    // Without this narrowing speak() would calculate with doubles that differ from the bytes
    // write() puts into the voice file.
    for (auto& value : voice_)
        value = static_cast<float>(value); // the pack stores 32-bit floats
}

// Writes the networks first, then the source description, and only then the manifest, whose file
// list is read back from the disk. The returned pins describe the finished files, so nothing may
// change them afterwards.
V3RepositoryPins KokoroV3MilSet::write(const std::filesystem::path& v3Root, const std::filesystem::path& baseRoot,
                                       const std::string& baseRevision) const {
    using namespace v3set;
    const auto v3 = v3Root / "ANE-v3";
    const auto base = baseRoot / "ANE";
    // One program serves both uses: a bucket size gives a fixed token axis, Tk a flexible one.
    const auto albert = [&](std::int64_t n) {
        Writer w;
        const auto ids = w.mil.input("input_ids", i, {1, n});
        const auto mask = w.mil.input("attention_mask", i, {1, n});
        const auto table = w.mil.constant(h, {idCount, bertWidth}, embeddings_);
        // Gathering along axis 0 is the embedding lookup: each id picks one row of 768 values,
        // turning [1, n] into [1, n, 768].
        const auto rows =
            w.op("gather", {{"x", table}, {"indices", ids}, {"axis", w.mil.integer(0)}}, h, {1, n, bertWidth});
        // Zeroes the rows of padding tokens before the normalization. speak() has no such step
        // because it is given the ids without padding.
        const auto valid = w.expand(w.cast(mask, h, {1, n}), 2, h, {1, n, 1});
        const auto normed =
            albertNorm_.write(w.mil, w.binary("mul", rows, valid, h, {1, n, bertWidth}), {1, n, bertWidth});
        // The exact mode matters: speak() uses the erf form of GELU, and the tanh approximation
        // would give slightly different values.
        w.mil.returns(
            {w.mil.named("bert_dur", "gelu", {{"x", normed}, {"mode", w.mil.text("EXACT")}}, h, {1, n, bertWidth})});
        return w.mil;
    };
    for (const auto bucket : textBuckets)
        shipPackage(albert(bucket), v3 / "fast", "KokoroAlbert_" + std::to_string(bucket));
    shipPackage(albert(Tk), base, "KokoroAlbert");
    {
        Writer w;
        const auto bert = w.mil.input("bert_dur", h, {1, Tk, bertWidth});
        const auto ids = w.mil.input("input_ids", i, {1, Tk});
        const auto mask = w.mil.input("attention_mask", i, {1, Tk});
        const auto style = w.mil.input("style_s", h, {1, halfStyle});
        const auto speed = w.mil.input("speed", h, {1});
        // The style becomes a single row [1, 1, C], which broadcasting adds to every token.
        const auto styled = w.expand(postStyle_.write(w.mil, style, {1, C}), 1, h, {1, 1, C});
        const auto active = w.unary(
            "tanh", w.binary("add", text_.write(w.mil, bert, {1, Tk, C}), styled, h, {1, Tk, C}), h, {1, Tk, C});
        const auto valid = w.expand(w.cast(mask, h, {1, Tk}), 2, h, {1, Tk, 1});
        const auto d = w.mil.named("d", "mul", {{"x", active}, {"y", valid}}, h, {1, Tk, C});
        const auto raw =
            w.op("squeeze", {{"x", duration_.write(w.mil, d, {1, Tk, 1})}, {"axes", w.mil.integers({2})}}, h, {1, Tk});
        // Adds a part that depends directly on the id, so different tokens get different lengths.
        // The sigmoid lies between 0 and 1, so a token gets 1 to 4 frames before the division by
        // speed: a gate of 0.5 gives 2.5 frames at speed 1 and 1.25 at speed 2.
        const auto byId = w.binary("mul", w.cast(ids, h, {1, Tk}), w.mil.real(0.05, h), h, {1, Tk});
        const auto gate = w.unary("sigmoid", w.binary("add", raw, byId, h, {1, Tk}), h, {1, Tk});
        const auto frames =
            w.binary("add", w.binary("mul", gate, w.mil.real(3, h), h, {1, Tk}), w.mil.real(1, h), h, {1, Tk});
        const auto paced = w.binary("real_div", frames, speed, h, {1, Tk});
        // Leaves as a fraction. Rounding to whole frames is up to whoever runs the model, and
        // speak() does it for its own result.
        const auto duration = w.mil.named("duration", "cast", {{"x", paced}, {"dtype", w.mil.text(f)}}, f, {1, Tk});
        // Unlike "d", this output puts channels before tokens and isn't multiplied by the mask.
        const auto tEn = w.mil.named(
            "t_en", "transpose",
            {{"x", textEncoding_.write(w.mil, bert, {1, Tk, C})}, {"perm", w.mil.integers({0, 2, 1})}}, h, {1, C, Tk});
        w.mil.returns({duration, d, tEn});
        shipPackage(w.mil, base, "KokoroPostAlbert");
    }
    {
        // The frame axis is the sum of the durations; frame t belongs to the token whose span
        // of running sums holds it.
        Writer w;
        const auto durations = w.mil.input("pred_dur", i, {1, Tk});
        const auto d = w.mil.input("d", h, {1, Tk, C});
        const auto tEn = w.mil.input("t_en", h, {1, C, Tk});
        // Durations {2, 1, 3} give ends {2, 3, 6} and starts {0, 2, 3}. Spans include their start
        // but not their end, so frame 2 belongs to token 1, and a token of duration 0 gets no
        // frame.
        const auto ends = w.op("cumsum", {{"x", durations}, {"axis", w.mil.integer(1)}}, i, {1, Tk});
        const auto starts = w.binary("sub", ends, durations, i, {1, Tk});
        // Summing over both axes leaves a scalar, which range_1d needs as its end.
        const auto total = w.op("reduce_sum", {{"x", durations}, {"axes", w.mil.integers({0, 1})}}, i, {});
        const auto positions =
            w.op("range_1d", {{"end", total}, {"start", w.mil.integer(0)}, {"step", w.mil.integer(1)}}, i, {Fr});
        // As [1, 1, Fr] the frame numbers broadcast against starts and ends of [1, Tk, 1], which
        // compares every token with every frame in one step.
        const auto frame = w.reshaped(positions, {1, 1, -1}, i, {1, 1, Fr});
        const auto from = w.binary("greater_equal", frame, w.expand(starts, 2, i, {1, Tk, 1}), "bool", {1, Tk, Fr});
        const auto to = w.binary("less", frame, w.expand(ends, 2, i, {1, Tk, 1}), "bool", {1, Tk, Fr});
        const auto alignment = w.cast(w.binary("logical_and", from, to, "bool", {1, Tk, Fr}), h, {1, Tk, Fr});
        // Each column of the alignment holds a single 1, so the product simply copies the column
        // of the frame's token. speak() gets the same result by copying rows.
        const auto asr = w.mil.named("asr", "matmul", {{"x", tEn}, {"y", alignment}}, h, {1, C, Fr});
        const auto en =
            w.mil.named("en", "matmul", {{"x", w.swapped(d, h, {1, C, Tk})}, {"y", alignment}}, h, {1, C, Fr});
        w.mil.returns({asr, en});
        shipPackage(w.mil, base, "KokoroAlignment");
    }
    {
        Writer w;
        const auto en = w.mil.input("en", h, {1, C, Fr});
        const auto style = w.mil.input("style_s", h, {1, halfStyle});
        // Yields four terms per frame: the first two become F0 values and the last two energy
        // values.
        const auto terms =
            w.binary("add", prosody_.write(w.mil, w.swapped(en, h, {1, Fr, C}), {1, Fr, 4}),
                     w.expand(prosodyStyle_.write(w.mil, style, {1, 4}), 1, h, {1, 1, 4}), h, {1, Fr, 4});
        const auto parts =
            w.mil.ops("split", {{"x", terms}, {"num_splits", w.mil.integer(2)}, {"axis", w.mil.integer(2)}},
                      {mil::tensorType(h, {1, Fr, 2}), mil::tensorType(h, {1, Fr, 2})});
        // tanh stays within -1 and 1, so F0 stays between 100 and 200.
        const auto pitch =
            w.binary("add", w.binary("mul", w.unary("tanh", parts[0], h, {1, Fr, 2}), w.mil.real(50, h), h, {1, Fr, 2}),
                     w.mil.real(150, h), h, {1, Fr, 2});
        // Flattening [1, Fr, 2] puts the two values of a frame side by side: frame t fills
        // positions 2t and 2t + 1. This is where the time axis doubles.
        const auto f0 = w.mil.named("F0", "reshape", {{"x", pitch}, {"shape", w.mil.integers({1, -1})}}, h, {1, Fr});
        const auto energy = w.mil.named(
            "N", "reshape", {{"x", w.unary("tanh", parts[1], h, {1, Fr, 2})}, {"shape", w.mil.integers({1, -1})}}, h,
            {1, Fr});
        w.mil.returns({f0, energy});
        shipCompiled(w.mil, base, "KokoroProsody_v2");
    }
    {
        Writer w;
        const auto pitch = w.mil.input("F0_curve", f, {1, Fr});
        const auto timbre = w.mil.input("style_timbre", f, {1, halfStyle});
        // The timbre is reduced to two numbers, one phase offset for each source.
        const auto parts = w.mil.ops("split",
                                     {{"x", noiseTimbre_.write(w.mil, timbre, {1, 2})},
                                      {"num_splits", w.mil.integer(2)},
                                      {"axis", w.mil.integer(1)}},
                                     {mil::tensorType(f, {1, 1}), mil::tensorType(f, {1, 1})});
        // The phase is F0 times the rate plus the offset: an F0 of 150 at rate 0.01 gives 1.5 plus
        // the offset. It is a function of the current value alone and isn't accumulated over time,
        // so each step can be worked out by itself.
        const auto source = [&](const std::string& name, const char* wave, double rate, const std::string& offset) {
            const auto phase =
                w.binary("add", w.binary("mul", pitch, w.mil.real(rate), f, {1, Fr}), offset, f, {1, Fr});
            return w.mil.named(name, "expand_dims",
                               {{"x", w.unary(wave, phase, f, {1, Fr})}, {"axes", w.mil.integers({1})}}, f, {1, 1, Fr});
        };
        w.mil.returns({source("x_source_0", "sin", 0.01, parts[0]), source("x_source_1", "cos", 0.02, parts[1])});
        shipPackage(w.mil, base, "KokoroNoise_v2");
    }
    {
        Writer w;
        const auto asr = w.mil.input("asr", h, {1, C, Fr});
        const auto pitch = w.mil.input("F0_curve", h, {1, Fr});
        const auto energy = w.mil.input("N_pred", h, {1, Fr});
        w.mil.input("style_timbre", h, {1, halfStyle});
        const auto source0 = w.mil.input("x_source_0", h, {1, 1, Fr});
        const auto source1 = w.mil.input("x_source_1", h, {1, 1, Fr});
        // "asr" has one column per frame but the curves have two values, so each column is
        // repeated before they are joined.
        const auto up = w.doubled(asr, 3, h, {1, C, Fr, 1}, {1, 1, 1, 2}, {1, C, -1}, {1, C, Fr});
        const auto scaled = w.binary("mul", pitch, w.mil.real(0.01, h), h, {1, Fr});
        // The channel order of this concatenation is fixed by the vocoder's weights, and
        // flexibleRoad() has to append its values in the same order.
        const auto features =
            w.op("concat",
                 {{"values", "(" + up + ", " + w.expand(scaled, 1, h, {1, 1, Fr}) + ", " +
                                 w.expand(energy, 1, h, {1, 1, Fr}) + ", " + source0 + ", " + source1 + ")"},
                  {"axis", w.mil.integer(1)}},
                 h, {1, C + 4, Fr});
        const auto shaped =
            w.unary("tanh", vocoder_.write(w.mil, w.swapped(features, h, {1, Fr, C + 4}), {1, Fr, P}), h, {1, Fr, P});
        w.mil.returns(
            {w.mil.named("x_pre", "transpose", {{"x", shaped}, {"perm", w.mil.integers({0, 2, 1})}}, h, {1, P, Fr})});
        shipPackage(w.mil, base, "KokoroVocoder");
    }
    {
        Writer w;
        const auto pre = w.mil.input("x_pre", f, {1, P, Fr});
        // Puts the P values of a step next to each other before flattening, so value p of step s
        // becomes sample s * P + p. Flattening "x_pre" as it arrives would group the samples by
        // channel instead.
        const auto flat = w.reshaped(w.swapped(pre, f, {1, Fr, P}), {1, -1}, f, {1, Fr});
        w.mil.returns({w.mil.named("audio", "mul", {{"x", flat}, {"y", w.mil.real(0.5)}}, f, {1, Fr})});
        shipCompiled(w.mil, base, "KokoroTail_v2");
    }
    // These models have fixed lengths, so shorter input must be padded to D frames, with the mask
    // marking the real ones.
    for (const std::int64_t D : decoderBuckets) {
        Writer w;
        const auto asr = w.mil.input("asr", h, {1, C, D});
        const auto pitch = w.mil.input("F0_curve", h, {1, 2 * D});
        const auto energy = w.mil.input("N_pred", h, {1, 2 * D});
        const auto timbre = w.mil.input("style_timbre", h, {1, halfStyle});
        const auto mask = w.mil.input("mask", h, {1, 1, D});
        // The mask is applied after the projection, so a padded frame contributes nothing here
        // even if the layer adds a bias.
        const auto masked = w.binary("mul", decoder_.write(w.mil, w.swapped(asr, h, {1, D, C}), {1, D, Cf}),
                                     w.swapped(mask, h, {1, D, 1}), h, {1, D, Cf});
        const auto up = w.doubled(masked, 2, h, {1, D, 1, Cf}, {1, 1, 2, 1}, {1, 2 * D, Cf}, {1, 2 * D, Cf});
        // Spreads a curve over the feature channels: [1, 2D, 1] times [1, 1, Cf] gives each
        // channel its own weight.
        const auto along = [&](const std::string& curve, const std::vector<double>& weights) {
            return w.binary("mul", w.expand(curve, 2, h, {1, 2 * D, 1}), w.mil.constant(h, {1, 1, Cf}, weights), h,
                            {1, 2 * D, Cf});
        };
        const auto styled = w.expand(decoderStyle_.write(w.mil, timbre, {1, Cf}), 1, h, {1, 1, Cf});
        // In half precision every addition rounds, so the order counts: pitch, then energy, then
        // style. fastRoad() adds them in the same order.
        auto sum = w.binary("add", up, along(pitch, pitchWeights_), h, {1, 2 * D, Cf});
        sum = w.binary("add", sum, along(energy, energyWeights_), h, {1, 2 * D, Cf});
        sum = w.binary("add", sum, styled, h, {1, 2 * D, Cf});
        w.mil.returns({w.mil.named(
            "features", "transpose",
            {{"x", w.unary("tanh", sum, h, {1, 2 * D, Cf})}, {"perm", w.mil.integers({0, 2, 1})}}, h, {1, Cf, 2 * D})});
        shipPackage(w.mil, v3 / "decoder", "KokoroDecoderPre_" + std::to_string(D));
    }
    {
        Writer w;
        const auto features = w.mil.input("features", h, {1, Cf, Fr});
        const auto har = w.mil.input("har", f, {1, harmonicRows, Fr});
        const auto timbre = w.mil.input("style_timbre", h, {1, halfStyle});
        // Drops the first harmonic column. The end values are ignored because their mask flags are
        // set, so each axis runs to its end: for 3 frames, 361 columns become 360.
        const auto spectrum = w.op("slice_by_index",
                                   {{"x", har},
                                    {"begin", w.mil.integers({0, 0, 1})},
                                    {"end", w.mil.integers({0, 0, 0})},
                                    {"end_mask", w.mil.flags({true, true, true})}},
                                   f, {1, harmonicRows, Fr});
        // Splits the columns into groups of 60, one for each F0 value, and the mean of a group
        // stands for that step. The 360 columns of 3 frames form 6 groups.
        const auto grouped =
            w.reshaped(spectrum, {1, harmonicRows, -1, harmonicsPerValue}, f, {1, harmonicRows, Fr, harmonicsPerValue});
        const auto means =
            w.op("reduce_mean", {{"x", grouped}, {"axes", w.mil.integers({3})}}, f, {1, harmonicRows, Fr});
        // The layer runs in single precision and only its result is cast, so speak() rounds after
        // this layer and not before.
        const auto harmonics = w.cast(
            generatorHarmonics_.write(w.mil, w.swapped(means, f, {1, Fr, harmonicRows}), {1, Fr, P}), h, {1, Fr, P});
        const auto fromFeatures = generatorFeatures_.write(w.mil, w.swapped(features, h, {1, Fr, Cf}), {1, Fr, P});
        const auto styled = w.expand(generatorStyle_.write(w.mil, timbre, {1, P}), 1, h, {1, 1, P});
        const auto sum =
            w.binary("add", w.binary("add", fromFeatures, harmonics, h, {1, Fr, P}), styled, h, {1, Fr, P});
        w.mil.returns({w.mil.named("x_pre", "transpose",
                                   {{"x", w.unary("tanh", sum, h, {1, Fr, P})}, {"perm", w.mil.integers({0, 2, 1})}}, h,
                                   {1, P, Fr})});
        shipPackage(w.mil, v3 / "fast", "KokoroSourceGenerator");
    }
    // Has to be on disk before the folder is listed, or the manifest would miss it.
    mil::writeFile(v3 / "fast" / "native-source.json", nativeSourceJson());

    auto listed = filesUnder(v3, "fast");
    const auto decoders = filesUnder(v3, "decoder");
    listed.insert(listed.end(), decoders.begin(), decoders.end());
    const auto manifestSha256 = writeV3Manifest(v3, "en", baseRevision, listed);

    writeVocab(base / "vocab.json");
    // The pack is raw 32-bit floats in the machine's byte order with no header: 510 rows of 256
    // values, 522240 bytes.
    std::string pack(voice_.size() * sizeof(float), '\0');
    for (std::size_t v = 0; v < voice_.size(); ++v) {
        const auto value = static_cast<float>(voice_[v]);
        std::memcpy(pack.data() + v * sizeof(float), &value, sizeof(float));
    }
    mil::writeFile(base / "af_heart.bin", pack);
    return {manifestSha256, static_cast<std::uint64_t>(std::filesystem::file_size(base / "vocab.json")),
            sha256OfFile(base / "vocab.json")};
}

// Follows one utterance through every network and returns its whole-frame durations, its audio and
// how close any duration came to a rounding tie. Ids must lie between 0 and 177, since they index
// the embedding table unchecked.
KokoroV3MilSet::Speech KokoroV3MilSet::speak(const std::vector<std::int32_t>& ids, std::size_t phonemeCount,
                                             double speed, const Harmonics& harmonics) const {
    using namespace v3set;
    const auto n = ids.size();
    // The row follows the phoneme count, held between 1 and 510: a count of 7 selects row 6, which
    // starts at value 1536, a count of 0 selects row 0 and a count of 600 the last row.
    const auto row =
        static_cast<std::ptrdiff_t>((std::clamp<std::size_t>(phonemeCount, 1, voiceRows) - 1) * 2 * halfStyle);
    const auto timbre = toHalves(Matrix(voice_.begin() + row, voice_.begin() + row + halfStyle));
    const auto style = toHalves(Matrix(voice_.begin() + row + halfStyle, voice_.begin() + row + 2 * halfStyle));

    // Albert (the rows of the ids) and PostAlbert, token by token
    Matrix rows;
    for (const auto id : ids)
        rows.insert(rows.end(), embeddings_.begin() + id * bertWidth, embeddings_.begin() + (id + 1) * bertWidth);
    // Rounds twice, after the normalization and after GELU, because each is a separate
    // half-precision operation in the model.
    const auto bert = toHalves(eachMapped(toHalves(albertNorm_.apply(rows)),
                                          [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }));
    const auto styled = toHalves(postStyle_.apply(style));
    const auto text = toHalves(text_.apply(bert));
    Matrix d(n * C);
    for (std::size_t v = 0; v < d.size(); ++v)
        d[v] = half(std::tanh(half(text[v] + styled[v % C])));
    const auto raw = toHalves(duration_.apply(d));
    const auto tEn = toHalves(textEncoding_.apply(bert)); // token-major
    Speech speech;
    // Starts above any value it can take, as a distance to a tie is at most 0.5. It stays 1 when
    // there are no ids.
    speech.smallestMargin = 1;
    std::vector<std::size_t> tokenOfFrame;
    for (std::size_t t = 0; t < n; ++t) {
        // Each nested half() matches one operation of the PostAlbert program. Joining two of them
        // would skip a rounding and could move a duration across a tie.
        const auto gate = half(mil::sigmoid(half(raw[t] + half(ids[t] * half(0.05)))));
        const auto frames = half(half(half(gate * 3) + 1) / half(speed));
        // Measures how far the fraction is from .5: 2.48 frames gives 0.02. A tiny margin warns
        // that a small difference in a model's arithmetic could round the other way and change the
        // audio length.
        speech.smallestMargin = std::min(speech.smallestMargin, std::abs(frames - std::floor(frames) - 0.5));
        // Every token keeps at least one frame: at speed 4, 1.2 frames become 0.3, which rounds to
        // 0 and is raised to 1.
        speech.durations.push_back(static_cast<std::int32_t>(std::max(1.0, std::round(frames))));
        // Durations {2, 1} give {0, 0, 1}. The length of this list is T, the number of frames.
        tokenOfFrame.insert(tokenOfFrame.end(), static_cast<std::size_t>(speech.durations.back()), t);
    }
    const auto T = tokenOfFrame.size();

    // Alignment and Prosody, frame by frame (frame-major here)
    Matrix en, asr;
    for (const auto token : tokenOfFrame) {
        const auto dRow = rowsOf(d, C, token, 1), tRow = rowsOf(tEn, C, token, 1);
        en.insert(en.end(), dRow.begin(), dRow.end());
        asr.insert(asr.end(), tRow.begin(), tRow.end());
    }
    const auto prosody = toHalves(prosody_.apply(en));
    const auto prosodyStyle = toHalves(prosodyStyle_.apply(style));
    std::vector<double> f0(2 * T), energy(2 * T);
    for (std::size_t t = 0; t < T; ++t) {
        // j picks the value within the frame: terms 0 and 1 make its two F0 values, terms 2 and 3
        // its two energies.
        for (std::size_t j = 0; j < 2; ++j) {
            const auto term = [&](std::size_t k) { return half(prosody[t * 4 + k] + prosodyStyle[k]); };
            f0[2 * t + j] = half(half(half(std::tanh(term(j))) * 50) + 150);
            energy[2 * t + j] = half(std::tanh(term(2 + j)));
        }
    }

    // Up to 200 frames fit the largest decoder bucket and take the fast road; from 201 on the
    // flexible models are used. That road receives the timbre unrounded, because the noise model
    // reads it in single precision.
    speech.audio = T <= static_cast<std::size_t>(decoderBuckets.back())
                       ? fastRoad(asr, f0, energy, timbre, harmonics)
                       : flexibleRoad(asr, f0, energy, Matrix(voice_.begin() + row, voice_.begin() + row + halfStyle));
    return speech;
}

// Calculates what the decoder, the source generator and the tail give together. It works on the 2T
// real steps only, so it assumes that padding to the bucket doesn't reach them; this holds because
// the networks treat every step on its own.
std::vector<double> KokoroV3MilSet::fastRoad(const mil::Matrix& asr, const std::vector<double>& f0,
                                             const std::vector<double>& energy, const mil::Matrix& timbre,
                                             const Harmonics& harmonics) const {
    using namespace v3set;
    const auto steps = f0.size(); // 2T
    // Decoder, on the values of the 2T steps kept after the bucket's length is cut back
    const auto decoded = toHalves(decoder_.apply(asr));
    const auto decoderStyle = toHalves(decoderStyle_.apply(timbre));
    Matrix features(steps * Cf); // step-major
    for (std::size_t s = 0; s < steps; ++s) {
        for (std::size_t k = 0; k < Cf; ++k) {
            // s / 2 undoes the doubling: steps 4 and 5 both read frame 2.
            auto sum = half(decoded[s / 2 * Cf + k] + half(f0[s] * pitchWeights_[k]));
            sum = half(sum + half(energy[s] * energyWeights_[k]));
            features[s * Cf + k] = half(std::tanh(half(sum + decoderStyle[k])));
        }
    }

    // SourceGenerator on the harmonic source of F0, then Tail
    const auto har = harmonics(std::vector<float>(f0.begin(), f0.end()));
    const auto columns = steps * harmonicsPerValue + 1;
    Matrix means(steps * harmonicRows); // step-major
    for (std::size_t s = 0; s < steps; ++s) {
        for (std::size_t c = 0; c < harmonicRows; ++c) {
            double sum = 0;
            // Skips column 0 of the row, as the model's slice does: step 0 averages columns 1 to
            // 60 and step 1 columns 61 to 120.
            for (std::size_t j = 0; j < harmonicsPerValue; ++j)
                sum += har[c * columns + 1 + s * harmonicsPerValue + j];
            means[s * harmonicRows + c] = sum / harmonicsPerValue;
        }
    }
    const auto fromHarmonics = toHalves(generatorHarmonics_.apply(means));
    const auto fromFeatures = toHalves(generatorFeatures_.apply(features));
    const auto generatorStyle = toHalves(generatorStyle_.apply(timbre));
    std::vector<double> audio;
    // The features are stored step by step, so v already counts samples in playing order and v % P
    // finds the style value of the position. The outer 0.5 is the tail model's gain.
    for (std::size_t v = 0; v < fromFeatures.size(); ++v)
        audio.push_back(0.5 * half(std::tanh(half(half(fromFeatures[v] + fromHarmonics[v]) + generatorStyle[v % P]))));
    return audio;
}

// Covers utterances too long for a decoder bucket, through the noise, vocoder and tail models. The
// timbre reaches the audio only through the two phase offsets.
std::vector<double> KokoroV3MilSet::flexibleRoad(const mil::Matrix& asr, const std::vector<double>& f0,
                                                 const std::vector<double>& energy,
                                                 const mil::Matrix& timbreFloats) const {
    using namespace v3set;
    const auto steps = f0.size(); // 2T
    // Noise (in single precision on the unrounded timbre), kept in half precision
    const auto offsets = noiseTimbre_.apply(timbreFloats);
    Matrix features; // step-major: the frame's asr, the scaled pitch, the energy, the two sources
    for (std::size_t s = 0; s < steps; ++s) {
        const auto frame = asr.begin() + static_cast<std::ptrdiff_t>(s / 2 * C);
        features.insert(features.end(), frame, frame + C);
        // Here the factor itself is rounded, as the vocoder holds it in half precision. The two
        // sources below use plain 0.01 and 0.02 because the noise model works in single precision,
        // and only their results are rounded on entering the vocoder.
        features.push_back(half(f0[s] * half(0.01)));
        features.push_back(energy[s]);
        features.push_back(half(std::sin(f0[s] * 0.01 + offsets[0])));
        features.push_back(half(std::cos(f0[s] * 0.02 + offsets[1])));
    }
    // Vocoder, then Tail
    const auto shaped = toHalves(eachMapped(toHalves(vocoder_.apply(features)), [](double x) { return std::tanh(x); }));
    std::vector<double> audio;
    for (const auto value : shaped)
        audio.push_back(0.5 * value);
    return audio;
}

} // namespace testsupport::kokoro
