/*
 * Builds one small speech network in two forms that share their weights: write() emits every stage
 * as an ML Program bundle, and speak() computes the same stages in double-precision loops. The
 * constructor fills the tables and layers that both methods read, so a formula changed in one has
 * to change in the other. speak() also does the work between the stages that no bundle holds:
 * padding, blending the styles, rounding durations, spreading tokens over frames, the one-frame
 * shift and the trimmed tail. Both methods are const and keep nothing from one call to the next.
 */
#include "tests/support/StyleTTS2MilFixtures.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::styletts2 {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr int Ct = 4;     // text-encoder channels
constexpr int Cb = 6;     // bert_dur channels
constexpr int Cd = 5;     // d_en channels
constexpr int Cp = 3;     // prosody channels of d
constexpr int bins = 4;   // duration bins of the logits
constexpr int slots = 57; // token slots of the default BERT and sampler
constexpr int mels = 80;
constexpr int style = 256;
constexpr int halfStyle = 128;
constexpr int preChannels = 512;
constexpr int samplesPerFrame = 16;
constexpr int symbols = 178;
constexpr int tailTrim = 50;
// Both are -1, so a declared shape cannot tell F from 2F or 16F. The doubled x_pre and the flat
// audio are therefore also declared with F, and the ops alone decide their real lengths.
constexpr std::int64_t N = -1, F = -1; // flexible token and frame counts
const std::string f = "fp32";

// Swaps the last two axes. As in the other helpers here, dims is the shape of the result, which
// the caller works out.
std::string transposed(MilWriter& mil, const std::string& x, const Dims& dims) {
    return mil.op("transpose", {{"x", x}, {"perm", mil.integers({0, 2, 1})}}, f, dims);
}
std::string expanded(MilWriter& mil, const std::string& x, std::int64_t axis, const Dims& dims) {
    return mil.op("expand_dims", {{"x", x}, {"axes", mil.integers({axis})}}, f, dims);
}
std::string binary(MilWriter& mil, const std::string& kind, const std::string& x, const std::string& y,
                   const Dims& dims) {
    return mil.op(kind, {{"x", x}, {"y", y}}, f, dims);
}
std::string tanhOf(MilWriter& mil, const std::string& x, const Dims& dims) {
    return mil.op("tanh", {{"x", x}}, f, dims);
}
// Looks up one table row per id: ids [1, n] gathered along axis 0 of the [178, width] table give
// [1, n, width]. tableRows() is the loop form of the same lookup.
std::string rows(MilWriter& mil, const std::vector<double>& table, int width, const std::string& ids, std::int64_t n) {
    return mil.op("gather",
                  {{"x", mil.constant(f, {symbols, width}, table)}, {"indices", ids}, {"axis", mil.integer(0)}}, f,
                  {1, n, width});
}

Matrix tanhAll(Matrix values) {
    std::transform(values.begin(), values.end(), values.begin(), [](double v) { return std::tanh(v); });
    return values;
}
// Each id must lie in 0 to 177, because its row is found by position alone: id 3 at width 4 copies
// values 12 to 15.
Matrix tableRows(const std::vector<double>& table, int width, const std::vector<std::int32_t>& ids) {
    Matrix out;
    for (const auto id : ids)
        out.insert(out.end(), table.begin() + id * width, table.begin() + (id + 1) * width);
    return out;
}
// Row-major rows × columns to columns × rows.
Matrix transposedMatrix(const Matrix& m, std::size_t rows, std::size_t columns) {
    Matrix out(m.size());
    // With 2 rows and 3 columns, the element at row 1, column 0 moves from index 3 to index 1.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            out[c * rows + r] = m[r * columns + c];
    return out;
}

} // namespace

// Layer sizes give the outputs first, then the inputs: reference_ turns 80 mel means into 256
// style values. They must follow the shapes used below. pre_ takes Ct + 2 = 6 values, the text
// channels plus pitch and energy, and decoder_ takes 2 * 512 + 1 = 1025, a frame, its echo and one
// source value.
StyleTTS2MilNetwork::StyleTTS2MilNetwork()
    : textTable_(mil::noise(static_cast<std::size_t>(symbols * Ct), 1.0, 301)),
      bertTable_(mil::noise(static_cast<std::size_t>(symbols * Cb), 1.0, 302)), text_(Ct, Ct, 303), bert_(Cb, Cb, 304),
      dEn_(Cd, Cb, 305), reference_(style, mels, 306, 0.3), embedding_(style, Cb, 307),
      durationStyle_(Cd, halfStyle, 308, 0.3), prosody_(Cp, Cd, 309), logits_(bins, Cd, 310, 1.5), pitch_(3, Cp, 311),
      pitchStyle_(3, halfStyle, 312, 0.3), pre_(preChannels, Ct + 2, 313), preStyle_(preChannels, halfStyle, 314, 0.3),
      decoder_(samplesPerFrame, 2 * preChannels + 1, 315, 0.08), decoderStyle_(samplesPerFrame, halfStyle, 316, 0.3),
      melNorm_(mels, 317) {}

// Each block uses a fresh MilWriter and yields one bundle: declare the inputs, add the ops, name
// the outputs, then returns() and write(). The names in returns() must be those given to named().
void StyleTTS2MilNetwork::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        const auto ids = mil.input("tokens", "int32", {1, N});
        mil.input("input_lengths", "int32", {1});
        const auto mask = mil.input("text_mask", f, {1, N});
        // speak() has no counterpart to the mask term added below, so its text features match this
        // bundle only when text_mask is 0 at every token.
        const auto mixed = text_.write(mil, rows(mil, textTable_, Ct, ids, N), {1, N, Ct});
        // a mask of ones (padding everywhere) would show as a shift of 3
        const auto masked = binary(
            mil, "add", mixed, expanded(mil, binary(mil, "mul", mask, mil.real(3), {1, N}), 2, {1, N, 1}), {1, N, Ct});
        mil.named("t_en", "transpose", {{"x", tanhOf(mil, masked, {1, N, Ct})}, {"perm", mil.integers({0, 2, 1})}}, f,
                  {1, Ct, N});
        mil.returns({"t_en"});
        mil.write(folder, "text_encoder_fp16");
    }
    {
        MilWriter mil;
        const auto ids = mil.input("tokens", "int32", {1, slots});
        const auto mask = mil.input("attention_mask", "int32", {1, slots});
        // The integer mask is cast because mul needs both operands in one type, and the added last
        // axis lets one value per slot scale all 6 channels. Masking comes before bert_, so a
        // masked slot enters that layer as a zero row whatever its id.
        const auto valid =
            expanded(mil, mil.op("cast", {{"x", mask}, {"dtype", mil.text(f)}}, f, {1, slots}), 2, {1, slots, 1});
        const auto masked = binary(mil, "mul", rows(mil, bertTable_, Cb, ids, slots), valid, {1, slots, Cb});
        const auto dur =
            mil.named("bert_dur", "tanh", {{"x", bert_.write(mil, masked, {1, slots, Cb})}}, f, {1, slots, Cb});
        mil.named("d_en", "transpose",
                  {{"x", tanhOf(mil, dEn_.write(mil, dur, {1, slots, Cd}), {1, slots, Cd})},
                   {"perm", mil.integers({0, 2, 1})}},
                  f, {1, Cd, slots});
        mil.returns({"bert_dur", "d_en"});
        mil.write(folder, "bert_fp16");
    }
    {
        MilWriter mil;
        const auto mel = mil.input("mel", f, {1, 1, mels, -1});
        // Averaging over the frame axis leaves one value per mel bin, so ref_s has the same size
        // for a mel of any length.
        const auto mean = mil.op(
            "reduce_mean", {{"x", mel}, {"axes", mil.integers({3})}, {"keep_dims", mil.flag(false)}}, f, {1, 1, mels});
        const auto flat = mil.op("reshape", {{"x", mean}, {"shape", mil.integers({1, mels})}}, f, {1, mels});
        const auto normed = melNorm_.write(mil, flat, {1, mels});
        mil.named("ref_s", "tanh", {{"x", reference_.write(mil, normed, {1, style})}}, f, {1, style});
        mil.returns({"ref_s"});
        mil.write(folder, "ref_encoder_fp16");
    }
    {
        MilWriter mil;
        const auto initial = mil.input("noise_init", f, {1, 1, style});
        const auto aux = mil.input("noises_aux", f, {4, 1, 1, style});
        const auto embedding = mil.input("embedding", f, {1, slots, Cb});
        const auto features = mil.input("features", f, {1, style});
        // The mean runs over all 57 slots, masked ones included, which is why speak() divides by
        // slots and not by the token count.
        const auto pooled = mil.op(
            "reduce_mean", {{"x", embedding}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(false)}}, f, {1, Cb});
        const auto auxMean = mil.op(
            "reduce_mean", {{"x", aux}, {"axes", mil.integers({0})}, {"keep_dims", mil.flag(false)}}, f, {1, 1, style});
        const auto flatAux = mil.op("reshape", {{"x", auxMean}, {"shape", mil.integers({1, style})}}, f, {1, style});
        const auto flatInit = mil.op("reshape", {{"x", initial}, {"shape", mil.integers({1, style})}}, f, {1, style});
        // All terms are summed before a single tanh. The two noises carry different weights, 0.5
        // for noise_init and 0.3 for the mean of the four noises_aux rows, so exchanging them
        // would change s_pred. speak() repeats these weights.
        auto sum = binary(mil, "add", features, embedding_.write(mil, pooled, {1, style}), {1, style});
        sum = binary(mil, "add", sum, binary(mil, "mul", flatInit, mil.real(0.5), {1, style}), {1, style});
        sum = binary(mil, "add", sum, binary(mil, "mul", flatAux, mil.real(0.3), {1, style}), {1, style});
        mil.named("s_pred", "tanh", {{"x", sum}}, f, {1, style});
        mil.returns({"s_pred"});
        mil.write(folder, "fused_diffusion_sampler_fp16");
    }
    {
        MilWriter mil;
        const auto dEn = mil.input("d_en", f, {1, Cd, N});
        const auto s = mil.input("s", f, {1, halfStyle});
        mil.input("text_mask", f, {1, N});
        // The style gives one value per d_en channel, and the inserted axis broadcasts it over all
        // tokens.
        const auto styled = expanded(mil, durationStyle_.write(mil, s, {1, Cd}), 1, {1, 1, Cd});
        const auto hidden =
            tanhOf(mil, binary(mil, "add", transposed(mil, dEn, {1, N, Cd}), styled, {1, N, Cd}), {1, N, Cd});
        mil.named("d", "tanh", {{"x", prosody_.write(mil, hidden, {1, N, Cp})}}, f, {1, N, Cp});
        // The logits leave the model raw; the sigmoid and the sum over the bins belong to the
        // caller, and speak() does both.
        mil.named("logits", logits_.write(mil, hidden, {1, N, bins}), f, {1, N, bins});
        mil.returns({"d", "logits"});
        mil.write(folder, "duration_predictor_fp16");
    }
    {
        MilWriter mil;
        const auto en = mil.input("en", f, {1, Cp, F});
        const auto s = mil.input("s", f, {1, halfStyle});
        const auto styled = expanded(mil, pitchStyle_.write(mil, s, {1, 3}), 1, {1, 1, 3});
        const auto both =
            binary(mil, "add", pitch_.write(mil, transposed(mil, en, {1, F, Cp}), {1, F, 3}), styled, {1, F, 3});
        // The three channels of pitch_ become F0_pred, N_pred and har_source in that order. split
        // keeps the last axis at size 1, so each part is squeezed to [1, F] before use.
        const auto parts =
            mil.ops("split", {{"x", both}, {"num_splits", mil.integer(3)}, {"axis", mil.integer(2)}},
                    {mil::tensorType(f, {1, F, 1}), mil::tensorType(f, {1, F, 1}), mil::tensorType(f, {1, F, 1})});
        const auto squeezed = [&](const std::string& x) {
            return mil.op("squeeze", {{"x", x}, {"axes", mil.integers({2})}}, f, {1, F});
        };
        // Adding 2 to a tanh puts F0_pred between 1 and 3, while N_pred stays between -1 and 1.
        mil.named("F0_pred", "add", {{"x", tanhOf(mil, squeezed(parts[0]), {1, F})}, {"y", mil.real(2)}}, f, {1, F});
        mil.named("N_pred", "tanh", {{"x", squeezed(parts[1])}}, f, {1, F});
        const auto wave =
            mil.op("sin", {{"x", binary(mil, "mul", squeezed(parts[2]), mil.real(3), {1, F})}}, f, {1, F});
        mil.named("har_source", "expand_dims", {{"x", wave}, {"axes", mil.integers({1})}}, f, {1, 1, F});
        mil.returns({"F0_pred", "N_pred", "har_source"});
        mil.write(folder, "fused_f0n_har_source");
    }
    {
        MilWriter mil;
        const auto asr = mil.input("asr", f, {1, Ct, F});
        const auto pitch = mil.input("f0_pred", f, {1, F});
        const auto energy = mil.input("n_pred", f, {1, F});
        const auto ref = mil.input("ref", f, {1, halfStyle});
        // The order of text channels, pitch, then energy must match the push_back order in
        // speak(), since pre_ weights each position separately.
        const auto features = mil.op("concat",
                                     {{"values", "(" + asr + ", " + expanded(mil, pitch, 1, {1, 1, F}) + ", " +
                                                     expanded(mil, energy, 1, {1, 1, F}) + ")"},
                                      {"axis", mil.integer(1)}},
                                     f, {1, Ct + 2, F});
        const auto styled = expanded(mil, preStyle_.write(mil, ref, {1, preChannels}), 1, {1, 1, preChannels});
        const auto frames =
            tanhOf(mil,
                   binary(mil, "add", pre_.write(mil, transposed(mil, features, {1, F, Ct + 2}), {1, F, preChannels}),
                          styled, {1, F, preChannels}),
                   {1, F, preChannels});
        // every frame twice, the second at half the level
        const auto echoed = binary(mil, "mul", frames, mil.real(0.5), {1, F, preChannels});
        // Stacking on axis 2 sets each echo beside its own frame, so the reshape yields frame 0,
        // echo 0, frame 1, echo 1. Stacking on axis 1 would yield all the frames and then all the
        // echoes.
        const auto pairs = mil.op("stack", {{"values", "(" + frames + ", " + echoed + ")"}, {"axis", mil.integer(2)}},
                                  f, {1, F, 2, preChannels});
        const auto doubled =
            mil.op("reshape", {{"x", pairs}, {"shape", mil.integers({1, -1, preChannels})}}, f, {1, F, preChannels});
        mil.named("x_pre", "transpose", {{"x", doubled}, {"perm", mil.integers({0, 2, 1})}}, f, {1, preChannels, F});
        mil.returns({"x_pre"});
        mil.write(folder, "decoder_pre_fp16");
    }
    {
        MilWriter mil;
        const auto pre = mil.input("x_pre", f, {1, preChannels, F});
        const auto ref = mil.input("ref", f, {1, halfStyle});
        const auto har = mil.input("har_source", f, {1, 1, F});
        // Undoes the doubling: 2F rows of 512 become F rows of 1024, each a frame followed by its
        // echo. This relies on the interleaved order that the previous stage produces.
        const auto pairs = mil.op(
            "reshape",
            {{"x", transposed(mil, pre, {1, F, preChannels})}, {"shape", mil.integers({1, -1, 2 * preChannels})}}, f,
            {1, F, 2 * preChannels});
        const auto joined =
            mil.op("concat",
                   {{"values", "(" + pairs + ", " + transposed(mil, har, {1, F, 1}) + ")"}, {"axis", mil.integer(2)}},
                   f, {1, F, 2 * preChannels + 1});
        const auto styled =
            expanded(mil, decoderStyle_.write(mil, ref, {1, samplesPerFrame}), 1, {1, 1, samplesPerFrame});
        const auto shaped = tanhOf(
            mil,
            binary(mil, "add", decoder_.write(mil, joined, {1, F, samplesPerFrame}), styled, {1, F, samplesPerFrame}),
            {1, F, samplesPerFrame});
        // Flattening goes frame by frame, so sample i comes from frame i / 16 at position i % 16:
        // sample 35 is position 3 of frame 2.
        mil.named("audio", "reshape", {{"x", shaped}, {"shape", mil.integers({1, -1})}}, f, {1, F});
        mil.returns({"audio"});
        mil.write(folder, "decoder_upsample_fp16");
    }
}

// Expects at most 57 tokens, 80 * melFrames mel values and 1280 noise values. Every matrix here is
// flat, so each index below depends on whether rows or channels come first.
StyleTTS2MilNetwork::Speech StyleTTS2MilNetwork::speak(const Inputs& in) const {
    const auto n = in.tokens.size();
    // text encoder (channel-major Ct × N) and BERT over the padded slots
    const auto tEn = transposedMatrix(tanhAll(text_.apply(tableRows(textTable_, Ct, in.tokens))), n, Ct);
    // Padding with id 0 keeps the lookup inside the table. The padded rows are then set to zero,
    // as the attention mask does in the bundle, so the choice of id has no effect.
    auto padded = in.tokens;
    padded.resize(slots, 0);
    auto bertRows = tableRows(bertTable_, Cb, padded);
    std::fill(bertRows.begin() + static_cast<std::ptrdiff_t>(n * Cb), bertRows.end(), 0.0); // masked slots
    const auto bertDur = tanhAll(bert_.apply(bertRows));
    const auto dEnRows = tanhAll(dEn_.apply(bertDur)); // slot-major; only the first N are kept

    // reference style, sampler and blend
    Matrix melMean(mels, 0.0);
    // Bin b starts at b * melFrames. With no mel frames the inner loop does not run, so the means
    // stay 0 and nothing is divided by zero.
    for (int b = 0; b < mels; ++b)
        for (std::int64_t t = 0; t < in.melFrames; ++t)
            melMean[b] += in.mel[static_cast<std::size_t>(b * in.melFrames + t)] / static_cast<double>(in.melFrames);
    const auto refS = tanhAll(reference_.apply(melNorm_.apply(melMean)));
    Matrix pooled(Cb, 0.0);
    for (int t = 0; t < slots; ++t)
        for (int c = 0; c < Cb; ++c)
            pooled[c] += bertDur[static_cast<std::size_t>(t * Cb + c)] / slots;
    auto sampled = embedding_.apply(pooled);
    for (int i = 0; i < style; ++i) {
        // The four auxiliary rows follow the 256 values of noise_init: row 3, value 255 is index
        // 256 + 768 + 255 = 1279.
        double aux = 0;
        for (int r = 0; r < 4; ++r)
            aux += in.noise[static_cast<std::size_t>(style + r * style + i)] / 4;
        sampled[i] = std::tanh(sampled[i] + refS[i] + 0.5 * in.noise[static_cast<std::size_t>(i)] + 0.3 * aux);
    }
    Matrix ref(halfStyle), s(halfStyle);
    // The first 128 style values become ref for the two decoder stages, the last 128 become s for
    // the duration and pitch stages. A weight of 0 keeps the reference encoder's half alone, and 1
    // keeps the sampler's.
    for (int i = 0; i < halfStyle; ++i) {
        ref[i] = in.alpha * sampled[i] + (1 - in.alpha) * refS[i];
        s[i] = in.beta * sampled[halfStyle + i] + (1 - in.beta) * refS[halfStyle + i];
    }

    // durations and the token of every frame
    const auto styleTerms = durationStyle_.apply(s);
    Matrix hidden;
    for (std::size_t t = 0; t < n; ++t)
        for (int c = 0; c < Cd; ++c)
            hidden.push_back(std::tanh(dEnRows[t * Cd + c] + styleTerms[c]));
    const auto d = tanhAll(prosody_.apply(hidden)); // N × Cp
    const auto logits = logits_.apply(hidden);
    Speech speech;
    // Starts above 0.5, the largest margin possible, so the first token replaces it.
    speech.smallestMargin = 1;
    std::vector<std::size_t> tokenOfFrame;
    for (std::size_t t = 0; t < n; ++t) {
        // Four sigmoids sum to between 0 and 4, so a token gets 1 to 4 frames. A sum of 2.3 gives
        // 2 frames and a margin of |0.3 - 0.5| = 0.2; a sum of 0.2 rounds to 0 and is raised to 1.
        // When the margin is tiny, fp32 arithmetic may round the other way and change every later
        // frame.
        double sum = 0;
        for (int b = 0; b < bins; ++b)
            sum += 1 / (1 + std::exp(-logits[t * bins + b]));
        speech.smallestMargin = std::min(speech.smallestMargin, std::abs(sum - std::floor(sum) - 0.5));
        speech.durations.push_back(std::max<std::int64_t>(1, std::llround(sum)));
        tokenOfFrame.insert(tokenOfFrame.end(), static_cast<std::size_t>(speech.durations.back()), t);
    }

    // aligned features shifted one frame (the first repeated), then the F0 and source stage
    const auto frames = tokenOfFrame.size();
    // Durations 2 and 3 give tokens 0 0 1 1 1, which are read here as 0 0 0 1 1: the total stays
    // the same and the last entry goes unread.
    const auto shiftedToken = [&](std::size_t frame) { return tokenOfFrame[frame == 0 ? 0 : frame - 1]; };
    const auto pitchTerms = pitchStyle_.apply(s);
    const auto preTerms = preStyle_.apply(ref);
    const auto decoderTerms = decoderStyle_.apply(ref);
    Matrix decoderRows;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const auto token = shiftedToken(frame);
        const Matrix en(d.begin() + static_cast<std::ptrdiff_t>(token * Cp),
                        d.begin() + static_cast<std::ptrdiff_t>((token + 1) * Cp));
        const auto q = pitch_.apply(en);
        Matrix features;
        // tEn holds one channel after another, so channel c of a token is at c * n + token.
        for (int c = 0; c < Ct; ++c)
            features.push_back(tEn[static_cast<std::size_t>(c) * n + token]);
        features.push_back(2 + std::tanh(q[0] + pitchTerms[0]));
        features.push_back(std::tanh(q[1] + pitchTerms[1]));
        const auto har = std::sin(3 * (q[2] + pitchTerms[2]));
        auto pre = pre_.apply(features);
        for (int c = 0; c < preChannels; ++c)
            pre[c] = std::tanh(pre[c] + preTerms[c]);
        // Each frame adds 1025 values in the order the decoder bundle joins them: the frame, its
        // half-level echo, then the source value.
        decoderRows.insert(decoderRows.end(), pre.begin(), pre.end());
        for (const auto v : pre)
            decoderRows.push_back(0.5 * v);
        decoderRows.push_back(har);
    }
    const auto audio = decoder_.apply(decoderRows);
    // Adding tailTrim to i, instead of taking it from the unsigned size, keeps short audio from
    // wrapping around. Five frames give 80 samples, of which 30 remain; three frames give 48, and
    // none remain.
    for (std::size_t i = 0; i + tailTrim < audio.size(); ++i)
        speech.audio.push_back(std::tanh(audio[i] + decoderTerms[i % samplesPerFrame]));
    return speech;
}

} // namespace testsupport::styletts2
