/*
 * Builds small end-of-utterance networks twice from the same weights: as MIL programs for a
 * runtime to execute, and as plain C++ arithmetic that gives the expected tokens. The constructor
 * draws the weights once; write() and writeFused() emit the programs, while decode() runs encode()
 * and decide() over a clip window by window. A change to a formula on one side needs the same
 * change on the other, or the comparison loses its meaning. Between windows, decode() carries the
 * encoder caches, the LSTM state and the last token.
 */
#include "tests/support/EouMilFixtures.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport::eou {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

// The kernel size is also the conv's stride, so its windows touch without overlapping.
constexpr std::int64_t bands = 128;
constexpr std::int64_t kernel = 8;
constexpr std::int64_t channels = 32;
constexpr std::int64_t encoderWidth = channels + 1; // the loudness channel last
// The loudness channel: the mean scaled input over the conv's window, centred between silence
// (−0.66, the log floor) and the quietest test tones, and scaled so tanh tells them apart.
constexpr double loudnessGain = 25;
// Mel values are first scaled as (raw + 10) * 0.1, so this centre corresponds to a raw mean of
// -16.2.
constexpr double loudnessCentre = -0.62;
// The states are 640 wide at the model's interface, but the LSTM works on the first 64 values and
// the rest is zero padding.
constexpr std::int64_t stateWidth = 640;
constexpr int lstmWidth = 64;
constexpr int embeddingWidth = 16;
// Ids run from 0 to 1026: 0 to 15 are spoken, 1024 and 1026 are the two special ones, and the
// others can be fed in but are never chosen.
constexpr std::int64_t ids = 1027;
constexpr int endOfUtterance = 1024;
constexpr int blank = 1026;
constexpr int spokenTokens = 16;
constexpr int jointWidth = 32;
constexpr double specialShift = 10; // of the end-of-utterance and blank scores per unit of loudness
constexpr std::int64_t channelCacheLength = 70;
const Dims channelCache{17, 1, channelCacheLength, 512};
const Dims timeCache{17, 1, 512, 8};

// Index into a row-major table: row 2, column 5 at width 33 is element 71.
std::size_t at(std::int64_t row, std::int64_t width, std::int64_t column) {
    return static_cast<std::size_t>(row * width + column);
}

// Emits a slice that keeps the rank of `x`. The end mask is all false, so the ends are taken
// literally, and the result's shape is end minus begin: {0, 32} to {1, 33} gives {1, 1}.
std::string slice(MilWriter& mil, const std::string& x, const Dims& begin, const Dims& end,
                  const std::string& type = "fp32") {
    Dims dims;
    for (std::size_t i = 0; i < begin.size(); ++i)
        dims.push_back(end[i] - begin[i]);
    const std::vector<bool> none(begin.size(), false);
    return mil.op("slice_by_index",
                  {{"x", x},
                   {"begin", mil.integers(begin)},
                   {"end", mil.integers(end)},
                   {"end_mask", mil.flags(none)},
                   {"squeeze_mask", mil.flags(none)}},
                  type, dims);
}

std::string reshape(MilWriter& mil, const std::string& x, const Dims& dims) {
    return mil.op("reshape", {{"x", x}, {"shape", mil.integers(dims)}}, "fp32", dims);
}

// The conv's weights: the 32 channels from noise, then the loudness channel, the mean of its
// inputs times loudnessGain (its bias takes the centre off).
std::vector<double> convWeights() {
    // The output channel is the outermost dimension, so the values appended below form the 33rd
    // channel: 1024 weights of 25 / 1024 each after 32 * 1024 noise values.
    auto weights = mil::noise(channels * bands * kernel, 0.3, 61);
    weights.resize(static_cast<std::size_t>(encoderWidth * bands * kernel),
                   loudnessGain / static_cast<double>(bands * kernel));
    return weights;
}

std::vector<double> convBiases() {
    auto biases = mil::noise(channels, 0.5, 62);
    // The bias is 25 * 0.62 = 15.5, so the channel computes 25 * (mean + 0.62). Silence at -0.66
    // gives -1, which tanh turns into about -0.76.
    biases.push_back(-loudnessGain * loudnessCentre);
    return biases;
}

} // namespace

// The later counts are computed from the earlier members, so those must be declared first in the
// class. The encoder frame count is that of an unpadded conv: 26 seen frames give 18 / 8 + 1 = 3,
// and the last two are left out.
EouMilGeometry::EouMilGeometry(norvox::StreamingChunkSize size)
    : windowFrames(norvox::melFrames(size)), cachedFrames(norvox::preCacheSize(size)),
      seenFrames(windowFrames + cachedFrames), encoderFrames((seenFrames - kernel) / kernel + 1),
      decodedFrames(norvox::validOutputLen(size)), windowSamples(static_cast<std::size_t>(norvox::chunkSamples(size))),
      shiftSamples(static_cast<std::size_t>(norvox::shiftSamples(size))) {}

// The matrices take their output width first, the LSTM its input width. The other methods are
// const and share these values, which is what makes the programs and the reference comparable.
EouMilNetworks::EouMilNetworks(norvox::StreamingChunkSize size)
    : geometry_(size), convWeight_(convWeights()), convBias_(convBiases()), cacheMap_(channels, channels, 63, 0.5),
      lengthVector_(mil::noise(channels, 1.0, 64)), embedding_(mil::noise(ids * embeddingWidth, 1.0, 65)),
      lstm_(embeddingWidth, lstmWidth, 66, 0.5, 0.25), decoderOut_(stateWidth, lstmWidth, 67, 0.5),
      jointEncoder_(jointWidth, encoderWidth, 68), jointDecoder_(jointWidth, stateWidth, 69, 0.25),
      tokenScores_(spokenTokens, jointWidth, 70, 0.25), specialScores_(2, jointWidth, 71, 0.25) {}

void EouMilNetworks::write(const std::filesystem::path& folder) const {
    namespace names = norvox::ModelNames::ParakeetEOU;
    {
        MilWriter mil;
        mil.input("audio_signal", "fp32", {1, bands, geometry_.windowFrames});
        mil.input("audio_length", "int32", {1});
        mil.input("pre_cache", "fp32", {1, bands, geometry_.cachedFrames});
        mil.input("cache_last_channel", "fp32", channelCache);
        mil.input("cache_last_time", "fp32", timeCache);
        mil.input("cache_last_channel_len", "int32", {1});
        const Dims seen{1, bands, geometry_.seenFrames};
        // The cached frames go before the window's, in time order; encode() reads them in the same
        // order.
        const auto joined =
            mil.op("concat", {{"values", "(pre_cache, audio_signal)"}, {"axis", mil.integer(2)}}, "fp32", seen);
        // Brings log-mel values into a small range, for example -16.6 to -0.66, so that tanh does
        // not saturate.
        const auto scaled = mil.op(
            "mul", {{"x", mil.op("add", {{"x", joined}, {"y", mil.real(10)}}, "fp32", seen)}, {"y", mil.real(0.1)}},
            "fp32", seen);
        const Dims encoded{1, encoderWidth, geometry_.encoderFrames};
        // Without padding the output has geometry_.encoderFrames frames; another pad type would
        // contradict the declared shape.
        const auto conv = mil.op("conv",
                                 {{"x", scaled},
                                  {"weight", mil.constant("fp32", {encoderWidth, bands, kernel}, convWeight_)},
                                  {"bias", mil.constant("fp32", {encoderWidth}, convBias_)},
                                  {"strides", mil.integers({kernel})},
                                  {"pad_type", mil.text("valid")},
                                  {"dilations", mil.integers({1})},
                                  {"groups", mil.integer(1)}},
                                 "fp32", encoded);
        // Of the whole time cache, just these 32 values carry information: first layer, first time
        // slot, first channels.
        const auto carried =
            reshape(mil, slice(mil, "cache_last_time", {0, 0, 0, 0}, {1, 1, channels, 1}), {1, channels});
        // Scales the length to 0..1, so 35 of 70 gives 0.5. The input is an integer and has to be
        // cast before the multiplication.
        const auto length =
            mil.op("mul",
                   {{"x", mil.op("cast", {{"x", "cache_last_channel_len"}, {"dtype", mil.text("fp32")}}, "fp32", {1})},
                    {"y", mil.real(1.0 / static_cast<double>(channelCacheLength))}},
                   "fp32", {1});
        const auto lengthTerm = mil.op(
            "mul", {{"x", mil.constant("fp32", {1, channels}, lengthVector_)}, {"y", length}}, "fp32", {1, channels});
        // What earlier windows contribute: a projection of the carried mean plus a vector scaled
        // by the cache length. A runtime that loses either cache gets different encoder frames.
        const auto context = mil.op("add", {{"x", cacheMap_.write(mil, carried, {1, channels})}, {"y", lengthTerm}},
                                    "fp32", {1, channels});
        // Pads a zero for the loudness channel, which must depend on the current sound alone. The
        // trailing dimension of 1 broadcasts the same context over all frames.
        const auto column = reshape(
            mil, mil.op("pad", {{"x", context}, {"pad", mil.integers({0, 0, 0, 1})}}, "fp32", {1, encoderWidth}),
            {1, encoderWidth, 1});
        mil.named("encoded_output", "tanh", {{"x", mil.op("add", {{"x", conv}, {"y", column}}, "fp32", encoded)}},
                  "fp32", encoded);
        // The window's last frames become the next pre-cache. This needs a window at least as long
        // as the pre-cache, or the slice would begin below zero.
        mil.named("new_pre_cache",
                  slice(mil, "audio_signal", {0, 0, geometry_.windowFrames - geometry_.cachedFrames},
                        {1, bands, geometry_.windowFrames}),
                  "fp32", {1, bands, geometry_.cachedFrames});
        // The mean covers all encoder frames, including those the decoder will not use, and leaves
        // out the loudness channel; encode() does the same.
        const auto mean =
            mil.op("reduce_mean",
                   {{"x", slice(mil, "encoded_output", {0, 0, 0}, {1, channels, geometry_.encoderFrames})},
                    {"axes", mil.integers({2})},
                    {"keep_dims", mil.flag(true)}},
                   "fp32", {1, channels, 1});
        // The pads are before and after pairs per dimension. They add 16, 0, 480 and 7 zeros at
        // the ends, growing {1, 1, 32, 1} to {17, 1, 512, 8} and leaving the values where the next
        // call slices them.
        mil.named("new_cache_last_time", "pad",
                  {{"x", reshape(mil, mean, {1, 1, channels, 1})},
                   {"pad", mil.integers({0, timeCache[0] - 1, 0, 0, 0, timeCache[2] - channels, 0, timeCache[3] - 1})}},
                  "fp32", timeCache);
        // No computation reads this cache; it is handed through so that the output exists with the
        // right shape.
        mil.named("new_cache_last_channel", "identity", {{"x", "cache_last_channel"}}, "fp32", channelCache);
        // Grows by the decoded frames, not the encoder's, and stops at the cache's capacity: 69
        // plus 2 gives 70.
        mil.named("new_cache_last_channel_len", "minimum",
                  {{"x", mil.op("add", {{"x", "cache_last_channel_len"}, {"y", mil.integer(geometry_.decodedFrames)}},
                                "int32", {1})},
                   {"y", mil.integer(channelCacheLength)}},
                  "int32", {1});
        mil.returns({"encoded_output", "new_pre_cache", "new_cache_last_channel", "new_cache_last_time",
                     "new_cache_last_channel_len"});
        mil.write(folder, std::string(names::encoder));
    }
    {
        MilWriter mil;
        mil.input("targets", "int32", {1, 1});
        mil.input("target_length", "int32", {1});
        mil.input("h_in", "fp32", {1, 1, stateWidth});
        mil.input("c_in", "fp32", {1, 1, stateWidth});
        // target_length takes no part in the prediction; it is there for the interface.
        const auto prediction = writePrediction(mil);
        mil.named("decoder", prediction.decoder, "fp32", {1, stateWidth, 1});
        mil.named("h_out", prediction.h, "fp32", {1, 1, stateWidth});
        mil.named("c_out", prediction.c, "fp32", {1, 1, stateWidth});
        mil.returns({"decoder", "h_out", "c_out"});
        mil.write(folder, std::string(names::decoder));
    }
    {
        MilWriter mil;
        mil.input("encoder_step", "fp32", {1, encoderWidth, 1});
        mil.input("decoder_step", "fp32", {1, stateWidth, 1});
        mil.named("token_id", writeDecision(mil, "encoder_step", "decoder_step"), "int32", {1, 1, 1});
        mil.returns({"token_id"});
        mil.write(folder, std::string(names::joint));
    }
    auto vocabulary = platform::Json::object();
    // Gives pieces to ids 0 to 14. Id 15 can win the decision but has no vocabulary entry.
    for (int id = 0; id < spokenTokens - 1; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    platform::files::writeAtomically(folder / names::vocab, vocabulary.dump());
}

// Composes the same two helpers as the separate decoder and joint, passing the decoder output on
// inside the program. For equal inputs it therefore describes the same decision.
void EouMilNetworks::writeFused(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("targets", "int32", {1, 1});
    mil.input("h_in", "fp32", {1, 1, stateWidth});
    mil.input("c_in", "fp32", {1, 1, stateWidth});
    mil.input("encoder_step", "fp32", {1, encoderWidth, 1});
    const auto prediction = writePrediction(mil);
    mil.named("token_id", writeDecision(mil, "encoder_step", prediction.decoder), "int32", {1, 1, 1});
    mil.named("h_out", prediction.h, "fp32", {1, 1, stateWidth});
    mil.named("c_out", prediction.c, "fp32", {1, 1, stateWidth});
    mil.returns({"token_id", "h_out", "c_out"});
    mil.write(folder, "decoder_joint_decision_fused");
}

EouMilNetworks::Prediction EouMilNetworks::writePrediction(MilWriter& mil) const {
    // Looks up one row of the embedding table per target, so `targets` must lie in 0 to 1026.
    const auto embedded = mil.op("gather",
                                 {{"x", mil.constant("fp32", {ids, embeddingWidth}, embedding_)},
                                  {"indices", "targets"},
                                  {"axis", mil.integer(0)}},
                                 "fp32", {1, 1, embeddingWidth});
    // Cuts the wide state down to the part the LSTM uses and drops its leading dimension.
    const auto used = [&](const std::string& x) {
        return reshape(mil, slice(mil, x, {0, 0, 0}, {1, 1, lstmWidth}), {1, lstmWidth});
    };
    const auto lstm = lstm_.write(mil, embedded, used("h_in"), used("c_in"), 1);
    // The inverse of the cut above: 576 zeros at the end restore the width, so a returned state
    // can be fed straight back as the next input.
    const auto widened = [&](const std::string& x) {
        return mil.op(
            "pad",
            {{"x", reshape(mil, x, {1, 1, lstmWidth})}, {"pad", mil.integers({0, 0, 0, 0, 0, stateWidth - lstmWidth})}},
            "fp32", {1, 1, stateWidth});
    };
    // The decoder output is a projection of the new h; c leaves the network as state alone.
    return {reshape(mil, decoderOut_.write(mil, lstm.h, {1, stateWidth}), {1, stateWidth, 1}), widened(lstm.h),
            widened(lstm.c)};
}

std::string EouMilNetworks::writeDecision(MilWriter& mil, const std::string& encoderStep,
                                          const std::string& decoderStep) const {
    const auto e = reshape(mil, encoderStep, {1, encoderWidth});
    const auto d = reshape(mil, decoderStep, {1, stateWidth});
    // The joint adds both projections before the relu, so the choice depends on the sound and on
    // the token history together.
    const auto hidden = mil.op("relu",
                               {{"x", mil.op("add",
                                             {{"x", jointEncoder_.write(mil, e, {1, jointWidth})},
                                              {"y", jointDecoder_.write(mil, d, {1, jointWidth})}},
                                             "fp32", {1, jointWidth})}},
                               "fp32", {1, jointWidth});
    const auto loudness = slice(mil, e, {0, channels}, {1, encoderWidth});
    // Quiet frames raise both special scores and loud ones lower them; end of utterance gets 1
    // more than blank. A loudness of -0.76 shifts them by +8.6 and +7.6, one of +0.76 by -6.6 and
    // -7.6.
    const auto shift = mil.op("add",
                              {{"x", mil.op("mul", {{"x", loudness}, {"y", mil.real(-specialShift)}}, "fp32", {1, 1})},
                               {"y", mil.constant("fp32", {1, 2}, {1, 0})}},
                              "fp32", {1, 2});
    const auto specials =
        mil.op("add", {{"x", specialScores_.write(mil, hidden, {1, 2})}, {"y", shift}}, "fp32", {1, 2});
    // Scores far below the others, so that these ids do not win the argmax.
    const auto unused = [&](std::int64_t count) {
        return mil.constant("fp32", {1, count}, std::vector<double>(static_cast<std::size_t>(count), -1e4));
    };
    // The order makes the position equal to the token id: 16 spoken, 1008 unused, end of utterance
    // at 1024, one unused, blank at 1026, together 1027.
    const auto scores =
        mil.op("concat",
               {{"values", "(" + tokenScores_.write(mil, hidden, {1, spokenTokens}) + ", " +
                               unused(endOfUtterance - spokenTokens) + ", " + slice(mil, specials, {0, 0}, {1, 1}) +
                               ", " + unused(1) + ", " + slice(mil, specials, {0, 1}, {1, 2}) + ")"},
                {"axis", mil.integer(1)}},
               "fp32", {1, ids});
    const auto best = mil.op("reduce_argmax", {{"x", scores}, {"axis", mil.integer(-1)}}, "int32", {1});
    return mil.op("reshape", {{"x", best}, {"shape", mil.integers({1, 1, 1})}}, "int32", {1, 1, 1});
}

// Computes what the encoder program computes for one window. `mel` holds a row of windowFrames
// values per band, and `caches` is read first and then overwritten for the next window. The result
// is frame-major, unlike the program's [1, D, T], so that decode() can cut out a frame as one
// contiguous range.
Matrix EouMilNetworks::encode(const std::vector<float>& mel, EncoderCaches& caches) const {
    const auto& g = geometry_;
    // The pre-cache's frames, then the window's, scaled.
    Matrix seen(static_cast<std::size_t>(bands * g.seenFrames));
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t f = 0; f < g.seenFrames; ++f) {
            const double raw = f < g.cachedFrames ? caches.preCache[at(b, g.cachedFrames, f)]
                                                  : mel[at(b, g.windowFrames, f - g.cachedFrames)];
            seen[at(b, g.seenFrames, f)] = (raw + 10) * 0.1;
        }
    }
    // Here the time cache is just the 32 carried values, without the zeros that fill the program's
    // tensor.
    auto context = cacheMap_.apply(caches.time);
    // The casts to float round the constants as the fp32 program does, which keeps the two results
    // close.
    for (std::int64_t o = 0; o < channels; ++o)
        context[static_cast<std::size_t>(o)] +=
            static_cast<float>(lengthVector_[static_cast<std::size_t>(o)]) *
            static_cast<float>(static_cast<double>(caches.length) / channelCacheLength);
    Matrix frames(static_cast<std::size_t>(g.encoderFrames * encoderWidth)); // frame-major
    for (std::int64_t t = 0; t < g.encoderFrames; ++t) {
        for (std::int64_t o = 0; o < encoderWidth; ++o) {
            // The bias gets the same rounding; the sum itself runs in double.
            double sum = static_cast<float>(convBias_[static_cast<std::size_t>(o)]);
            for (std::int64_t b = 0; b < bands; ++b) {
                // Frame t covers seen frames t * 8 to t * 8 + 7. The weights are ordered by output
                // channel, band and kernel position.
                for (std::int64_t k = 0; k < kernel; ++k)
                    sum += static_cast<float>(convWeight_[at(o * bands + b, kernel, k)]) *
                           seen[at(b, g.seenFrames, t * kernel + k)];
            }
            // The loudness channel gets no context, matching the zero padded in by the program.
            frames[at(t, encoderWidth, o)] = std::tanh(sum + (o < channels ? context[static_cast<std::size_t>(o)] : 0));
        }
    }
    // The new caches: the mean frame's channels, the grown length, the window's last frames.
    caches.time.assign(static_cast<std::size_t>(channels), 0.0);
    // Replaces the carried mean, which is possible now because `context` was already computed from
    // the old one.
    for (std::int64_t t = 0; t < g.encoderFrames; ++t) {
        for (std::int64_t o = 0; o < channels; ++o)
            caches.time[static_cast<std::size_t>(o)] +=
                frames[at(t, encoderWidth, o)] / static_cast<double>(g.encoderFrames);
    }
    caches.length = std::min(caches.length + g.decodedFrames, channelCacheLength);
    // The old pre-cache was copied into `seen` above, so it can be overwritten in place.
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t f = 0; f < g.cachedFrames; ++f)
            caches.preCache[at(b, g.cachedFrames, f)] = mel[at(b, g.windowFrames, g.windowFrames - g.cachedFrames + f)];
    }
    return frames;
}

// Follows writeDecision() but leaves out the unused ids, so there are 18 scores: 0 to 15 spoken,
// 16 end of utterance, 17 blank. `smallestMargin` is in and out: it can only shrink, so the caller
// has to start it at infinity.
int EouMilNetworks::decide(const Matrix& encoderStep, const Matrix& decoderOutput, double& smallestMargin) const {
    auto hidden = mil::added(jointEncoder_.apply(encoderStep), jointDecoder_.apply(decoderOutput));
    for (auto& v : hidden)
        v = std::max(v, 0.0);
    auto scores = tokenScores_.apply(hidden);
    const auto specials = specialScores_.apply(hidden);
    // The loudness channel is the last element of the encoder frame.
    const double loudness = encoderStep.back();
    scores.push_back(specials[0] - specialShift * loudness + 1);
    scores.push_back(specials[1] - specialShift * loudness);
    const auto decision = mil::argmaxRows(scores, static_cast<int>(scores.size()));
    // A margin near zero would mean that rounding differences could change the token.
    smallestMargin = std::min(smallestMargin, decision.smallestMargin);
    const int choice = decision.indices.front();
    // Maps the compact index back to ids: 16 becomes 1024 and 17 becomes 1026.
    return choice < spokenTokens ? choice : choice == spokenTokens ? endOfUtterance : blank;
}

// Decodes greedily and gives the expected tokens per window, with the frame each was found in.
// Caches, state and last token carry over from window to window, also after an end of utterance.
EouMilNetworks::Decoded EouMilNetworks::decode(const std::vector<float>& audio) const {
    norvox::AudioMelSpectrogram front;
    EncoderCaches caches{Matrix(static_cast<std::size_t>(bands * geometry_.cachedFrames), 0.0),
                         Matrix(static_cast<std::size_t>(channels), 0.0), 0};
    auto state = lstm_.zeroState();
    // The blank's embedding stands in for the previous token before anything has been decoded.
    int lastToken = blank;
    Decoded decoded{{}, std::numeric_limits<double>::infinity()};
    // Takes whole windows and leaves trailing samples out. With a window of 10, a shift of 4 and
    // 18 samples, the starts are 0, 4 and 8.
    for (std::size_t start = 0; start + geometry_.windowSamples <= audio.size(); start += geometry_.shiftSamples) {
        const auto frames = encode(
            front.computeFlat(std::span<const float>(audio).subspan(start, geometry_.windowSamples), 0.0f).mel, caches);
        // Adds an entry even when the window yields no token, so entries line up with the windows.
        auto& window = decoded.windows.emplace_back();
        // Decodes the first decodedFrames of the encoder's frames; an end of utterance skips the
        // rest of this window.
        for (std::int64_t t = 0; t < geometry_.decodedFrames && !window.endOfUtterance; ++t) {
            const Matrix step(frames.begin() + static_cast<std::ptrdiff_t>(t * encoderWidth),
                              frames.begin() + static_cast<std::ptrdiff_t>((t + 1) * encoderWidth));
            // At most two tokens come from one frame, and the second attempt already sees the
            // first as the last token.
            for (int symbol = 0; symbol < 2; ++symbol) {
                // A blank or the end of utterance keeps the state before the step.
                auto next = state;
                // The last token's row of the embedding table, the same row the program gathers.
                const Matrix embedded(embedding_.begin() + lastToken * embeddingWidth,
                                      embedding_.begin() + (lastToken + 1) * embeddingWidth);
                // The LSTM advances `next` in place, leaving `state` as it was until a spoken
                // token is accepted.
                const int token = decide(step, decoderOut_.apply(lstm_.apply(embedded, next)), decoded.smallestMargin);
                window.endOfUtterance = token == endOfUtterance;
                if (token == endOfUtterance || token == blank) break;
                window.tokens.push_back(token);
                // The frame number counts from the start of its own window, not of the clip.
                window.frames.push_back(static_cast<int>(t));
                lastToken = token;
                // Reached for spoken tokens alone, so state and last token move forward together.
                state = std::move(next);
            }
        }
    }
    return decoded;
}

} // namespace testsupport::eou
