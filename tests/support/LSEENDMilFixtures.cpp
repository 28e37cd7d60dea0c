/*
 * Builds one small speaker-diarization network twice from the same seeded weights: write() emits
 * it as an ML Program bundle, and diarize() computes it in double loops, so the two can be
 * compared. Features pass through a strided convolution, a short convolution over the carried
 * window, a layer norm, two encoder layers and a decoder that scores frames against per-slot
 * attractors. Six states cross from chunk to chunk: the graph takes them as inputs and returns
 * "_new" versions, while the loops keep them in local matrices. A change to one half's arithmetic,
 * axis order or state update needs the same change in the other.
 */
#include "tests/support/LSEENDMilFixtures.hpp"

#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::lseend {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t melFrames = LSEENDMilNetwork::melFrames;
constexpr std::int64_t mels = LSEENDMilNetwork::mels;
constexpr std::int64_t chunk = LSEENDMilNetwork::chunk;
constexpr std::int64_t units = 32;
constexpr std::int64_t heads = 2;
constexpr std::int64_t headDim = units / heads;
constexpr std::int64_t encoderLayers = 2;
// Six slots are kept in the decoder state but only the first four are scored, so the state's slot
// axis is wider than the last axis of "probs".
constexpr std::int64_t slots = 6; // speaker dimension of the decoder state
constexpr std::int64_t speakers = 4;
constexpr std::int64_t cacheFrames = 5;
constexpr std::int64_t delay = 2;
constexpr std::int64_t window = 2 * delay;
// The last output frame starts at mel frame 90 and needs the remaining 15, so an unpadded
// convolution with stride 10 gives (105 - 15) / 10 + 1 = 10 frames. Adjacent frames share five mel
// frames.
constexpr std::int64_t frameTaps = melFrames - (chunk - 1) * 10; // 15: one output frame per 10 mel frames
// Each output sees itself and the four frames before it. The centre of those five taps lies two
// frames back, which is the delay announced in the config.
constexpr std::int64_t windowTaps = window + 1;

// The geometry is signed while containers index with std::size_t. A negative argument would wrap
// to a huge index, so callers pass only values from zero up.
std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

// Per-unit gains: the seeded noise shifted by one, so a noise value of 0.2 gives a gain of 1.2.
std::vector<double> scales(std::uint64_t seed) {
    auto values = mil::noise(ix(units), 0.5, seed);
    for (auto& v : values)
        v += 1;
    return values;
}

// Entries that fix tensor shapes come from the same constants as the graph, so the two can't drift
// apart. The literals have to agree with them by hand: 10 mel frames of 80 samples at 8000 Hz make
// the 0.1 s frame.
std::string configJson() {
    return platform::Json{{"chunk_size", chunk},      {"frame_duration_seconds", 0.1},
                          {"max_speakers", speakers}, {"sample_rate", 8000},
                          {"max_nspks", slots},       {"hop_length", 80},
                          {"win_length", 200},        {"n_mels", mels},
                          {"context_size", 7},        {"subsampling", 10},
                          {"conv_delay", delay},      {"n_units", units},
                          {"n_heads", heads},         {"enc_n_layers", encoderLayers},
                          {"dec_n_layers", 1},        {"conv_kernel_size", cacheFrames}}
        .dump();
}

} // namespace

// Fixed seeds give every instance the same weights. The flat vectors are row-major, outermost axis
// first: frameWeight_ is units × mels × taps, or 32 × 23 × 15 = 11040 values, and both write() and
// diarize() rely on that order.
LSEENDMilNetwork::LSEENDMilNetwork()
    : frameWeight_(mil::noise(ix(units * mels * frameTaps), 0.1, 141)), frameBias_(mil::noise(ix(units), 0.5, 142)),
      windowWeight_(mil::noise(ix(units * windowTaps), 1.0, 143)), windowBias_(mil::noise(ix(units), 0.5, 144)),
      frameNorm_(units, 145), speakerGains_(mil::noise(ix(slots * units), 1.5, 146)),
      attractors_(mil::noise(ix(slots * units), 1.0, 147)) {
    // The braces fill Layer in declaration order: query, key, value, norm. Layer 0 takes seeds 150
    // to 153 and layer 1 takes 160 to 163, so the layers differ.
    for (std::uint64_t l = 0; l < encoderLayers; ++l)
        layers_.push_back({scales(150 + 10 * l), mil::noise(ix(units), 1.5, 151 + 10 * l), scales(152 + 10 * l),
                           mil::LayerNorm(units, 153 + 10 * l)});
}

// Emits the graph operation by operation. Each helper returns the name of the value it made, and
// later operations refer to that name, so the order of the calls is the order of the program.
void LSEENDMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("features", "fp32", {1, melFrames, mels});
    mil.input("enc_kv", "fp32", {encoderLayers, 1, heads, headDim, headDim});
    mil.input("enc_scale", "fp32", {encoderLayers, 1});
    mil.input("enc_conv_cache", "fp32", {encoderLayers, 1, cacheFrames, units});
    mil.input("cnn_window", "fp32", {1, units, window});
    mil.input("dec_kv", "fp32", {1, slots, heads, headDim, headDim});
    mil.input("dec_scale", "fp32", {1, 1});
    mil.input("valid_mask", "fp32", {chunk});
    const Dims frames{1, chunk, units};
    const Dims headed{1, heads, chunk, headDim};
    const auto op = [&](const std::string& kind, const MilWriter::Arguments& arguments, const Dims& dims) {
        return mil.op(kind, arguments, "fp32", dims);
    };
    const auto reshape = [&](const std::string& x, const Dims& dims) {
        return op("reshape", {{"x", x}, {"shape", mil.integers(dims)}}, dims);
    };
    // Begin is inclusive and end exclusive, and the result's shape is their difference. Axes of
    // length one are kept, which is why callers reshape afterwards to drop the layer axis.
    const auto slice = [&](const std::string& x, const Dims& begin, const Dims& end) {
        Dims dims;
        for (std::size_t d = 0; d < begin.size(); ++d)
            dims.push_back(end[d] - begin[d]);
        return op("slice_by_index", {{"x", x}, {"begin", mil.integers(begin)}, {"end", mil.integers(end)}}, dims);
    };
    const auto times = [&](const std::string& x, const std::string& y, const Dims& dims) {
        return op("mul", {{"x", x}, {"y", y}}, dims);
    };
    const auto plus = [&](const std::string& x, const std::string& y, const Dims& dims) {
        return op("add", {{"x", x}, {"y", y}}, dims);
    };
    // Unit o lands in head o / 16 at position o % 16, so unit 20 is position 4 of head 1. The
    // heads go before the frames so that matmul works on a frames × 16 matrix per head; diarize()
    // uses the same split.
    const auto split = [&](const std::string& x) { // [1, 10, 32] to [1, 2, 10, 16]
        return op("transpose", {{"x", reshape(x, {1, chunk, heads, headDim})}, {"perm", mil.integers({0, 2, 1, 3})}},
                  headed);
    };
    const auto vector = [&](const std::vector<double>& values) { return mil.constant("fp32", {units}, values); };

    // frames of ten mel frames, then a depthwise conv over the CNN window and them
    const auto bandMajor =
        op("transpose", {{"x", "features"}, {"perm", mil.integers({0, 2, 1})}}, {1, mels, melFrames});
    // Time must be the last axis for the convolution, hence the transpose before it. No padding is
    // requested, so exactly ten frames come out of the 105.
    const auto framed = op("conv",
                           {{"x", bandMajor},
                            {"weight", mil.constant("fp32", {units, mels, frameTaps}, frameWeight_)},
                            {"bias", mil.constant("fp32", {units}, frameBias_)},
                            {"strides", mil.integers({10})}},
                           {1, units, chunk});
    // The carried frames go in front of the new ones, giving 4 + 10 = 14 columns. The five-tap
    // convolution below then yields ten again, without looking ahead.
    const auto windowed = op("concat", {{"values", "(cnn_window, " + framed + ")"}, {"axis", mil.integer(2)}},
                             {1, units, window + chunk});
    // With as many groups as units, each unit is filtered by its own five taps and no units mix
    // here, so the weight's second axis is 1.
    const auto mixed = op("conv",
                          {{"x", windowed},
                           {"weight", mil.constant("fp32", {units, 1, windowTaps}, windowWeight_)},
                           {"bias", mil.constant("fp32", {units}, windowBias_)},
                           {"groups", mil.integer(units)}},
                          {1, units, chunk});
    // Columns 10 to 13 of the 14 are the newest four frames before mixing, and they become the
    // next chunk's window.
    mil.named(
        "cnn_window_new", "slice_by_index",
        {{"x", windowed}, {"begin", mil.integers({0, 0, chunk})}, {"end", mil.integers({1, units, window + chunk})}},
        "fp32", {1, units, window});
    auto h = frameNorm_.write(mil, op("transpose", {{"x", mixed}, {"perm", mil.integers({0, 2, 1})}}, frames), frames);

    // The trailing axis of one lets the mask broadcast over all units of a frame.
    const auto valid = reshape("valid_mask", {1, chunk, 1});
    // The number of valid frames, kept as [1, 1] so that it adds directly to the encoder and
    // decoder scales.
    const auto count = op(
        "reduce_sum",
        {{"x", reshape("valid_mask", {1, chunk})}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}}, {1, 1});
    // Each string grows into a tuple of value names, one per layer, such as "(a, b)". The closing
    // bracket is added when the concat is written after the loop.
    std::string keyStates = "(", scaleStates = "(", caches = "(";
    for (std::int64_t l = 0; l < encoderLayers; ++l) {
        const auto& layer = layers_[ix(l)];
        const auto cache =
            reshape(slice("enc_conv_cache", {l, 0, 0, 0}, {l + 1, 1, cacheFrames, units}), {1, cacheFrames, units});
        const auto held = op("concat", {{"values", "(" + cache + ", " + h + ")"}, {"axis", mil.integer(1)}},
                             {1, cacheFrames + chunk, units});
        // The new cache is cut from the layer's input before the context is added below. It takes
        // frames 10 to 14 of the 15 held, which are the last five of this chunk.
        caches += (l ? ", " : "") +
                  reshape(slice(held, {0, chunk, 0}, {1, cacheFrames + chunk, units}), {1, 1, cacheFrames, units});
        // The context is the mean of the old cache alone, one vector added to all ten frames.
        h = plus(h,
                 op("reduce_mean", {{"x", cache}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}},
                    {1, 1, units}),
                 frames);
        // Masking the keys is enough to keep invalid frames out of the state, because each term of
        // the sum is a key times a value. Those frames still pass through the layer and read the
        // state.
        const auto keys = split(times(times(h, vector(layer.key), frames), valid, frames));
        const auto state =
            plus(reshape(slice("enc_kv", {l, 0, 0, 0, 0}, {l + 1, 1, heads, headDim, headDim}),
                         {1, heads, headDim, headDim}),
                 op("matmul",
                    {{"x", keys}, {"y", split(times(h, vector(layer.value), frames))}, {"transpose_x", mil.flag(true)}},
                    {1, heads, headDim, headDim}),
                 {1, heads, headDim, headDim});
        // The scale counts the valid frames summed into the state so far, so dividing by it turns
        // the sum into a mean whatever the stream's length.
        const auto scale = plus(slice("enc_scale", {l, 0}, {l + 1, 1}), count, {1, 1});
        keyStates += (l ? ", " : "") + reshape(state, {1, 1, heads, headDim, headDim});
        scaleStates += (l ? ", " : "") + scale;
        // The query reads the updated state, so each frame of the chunk sees all valid frames of
        // it, later ones included.
        const auto read = op("matmul", {{"x", split(times(h, vector(layer.query), frames))}, {"y", state}}, headed);
        // The floor of one avoids a division by zero while no valid frame has arrived; the state
        // is then still zero, so the read is zero too.
        const auto normalised =
            op("real_div",
               {{"x", read}, {"y", reshape(op("maximum", {{"x", scale}, {"y", mil.real(1)}}, {1, 1}), {1, 1, 1, 1})}},
               headed);
        const auto merged = reshape(
            op("transpose", {{"x", normalised}, {"perm", mil.integers({0, 2, 1, 3})}}, {1, chunk, heads, headDim}),
            frames);
        h = layer.norm.write(mil, plus(h, merged, frames), frames);
    }
    mil.named("enc_kv_new", "concat", {{"values", keyStates + ")"}, {"axis", mil.integer(0)}}, "fp32",
              {encoderLayers, 1, heads, headDim, headDim});
    mil.named("enc_scale_new", "concat", {{"values", scaleStates + ")"}, {"axis", mil.integer(0)}}, "fp32",
              {encoderLayers, 1});
    mil.named("enc_conv_cache_new", "concat", {{"values", caches + ")"}, {"axis", mil.integer(0)}}, "fp32",
              {encoderLayers, 1, cacheFrames, units});

    // per speaker slot, kᵀv of the valid frames with the slot's own key gains, read by its attractor
    const Dims slotFrames{slots, chunk, units};
    // The gains of shape [6, 1, 32] broadcast over the ten frames, giving each slot its own
    // version of the keys. Moving the heads ahead of the frames then matches split().
    const auto slotKeys =
        op("transpose",
           {{"x", reshape(times(times(h, mil.constant("fp32", {slots, 1, units}, speakerGains_), slotFrames), valid,
                                slotFrames),
                          {slots, chunk, heads, headDim})},
            {"perm", mil.integers({0, 2, 1, 3})}},
           {slots, heads, chunk, headDim});
    const Dims slotState{slots, heads, headDim, headDim};
    // The values are the plain encoder output for all slots, broadcast along the slot axis. Slots
    // differ only through their key gains here and their attractor queries below.
    const auto decoded =
        plus(reshape("dec_kv", slotState),
             op("matmul", {{"x", slotKeys}, {"y", split(h)}, {"transpose_x", mil.flag(true)}}, slotState), slotState);
    mil.named("dec_kv_new", "reshape", {{"x", decoded}, {"shape", mil.integers({1, slots, heads, headDim, headDim})}},
              "fp32", {1, slots, heads, headDim, headDim});
    // One scale serves all six slots, since the same mask gates each of them.
    const auto slotScale = mil.named("dec_scale_new", "add", {{"x", "dec_scale"}, {"y", count}}, "fp32", {1, 1});
    const auto read =
        op("matmul", {{"x", mil.constant("fp32", {slots, heads, 1, headDim}, attractors_)}, {"y", decoded}},
           {slots, heads, 1, headDim});
    const auto attractors = reshape(
        op("real_div",
           {{"x", read}, {"y", reshape(op("maximum", {{"x", slotScale}, {"y", mil.real(1)}}, {1, 1}), {1, 1, 1, 1})}},
           {slots, heads, 1, headDim}),
        {slots, units});
    // Only slots 0 to 3 become speakers, while the full set of six has already gone into
    // "dec_kv_new".
    const auto scores =
        op("matmul", {{"x", h}, {"y", slice(attractors, {0, 0}, {speakers, units})}, {"transpose_y", mil.flag(true)}},
           {1, chunk, speakers});
    // Dividing by the square root of 32, about 5.66, keeps the dot products over 32 units from
    // pushing the sigmoid to its ends.
    mil.named("probs", "sigmoid",
              {{"x", op("mul", {{"x", scores}, {"y", mil.real(1 / std::sqrt(double(units)))}}, {1, chunk, speakers})}},
              "fp32", {1, chunk, speakers});
    mil.returns({"probs", "enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new",
                 "dec_scale_new"});
    mil.metadata("config", configJson());
    mil.write(folder / "optimized/dih3/100ms", "ls_eend_dih3_100ms");
}

// Runs the network in plain loops, with all states starting at zero as for a new stream. Every
// chunk needs 105 × 23 feature values and ten mask values. Weights are cast to float because the
// bundle stores them as fp32; the sums stay in double.
std::vector<double> LSEENDMilNetwork::diarize(const std::vector<Chunk>& chunks) const {
    Matrix cnnWindow(ix(units * window), 0.0); // units × window
    std::vector<Matrix> caches(encoderLayers, Matrix(ix(cacheFrames * units), 0.0));
    std::vector<Matrix> keyStates(encoderLayers, Matrix(ix(heads * headDim * headDim), 0.0));
    std::vector<double> scaleStates(encoderLayers, 0.0);
    Matrix slotStates(ix(slots * heads * headDim * headDim), 0.0);
    double slotScale = 0;
    std::vector<double> probabilities;
    for (const auto& c : chunks) {
        Matrix windowed(ix(units * (window + chunk)));
        for (std::int64_t o = 0; o < units; ++o) {
            for (std::int64_t j = 0; j < window; ++j)
                windowed[ix(o * (window + chunk) + j)] = cnnWindow[ix(o * window + j)];
            for (std::int64_t t = 0; t < chunk; ++t) {
                double sum = static_cast<float>(frameBias_[ix(o)]);
                for (std::int64_t m = 0; m < mels; ++m) {
                    for (std::int64_t k = 0; k < frameTaps; ++k)
                        sum += static_cast<float>(frameWeight_[ix((o * mels + m) * frameTaps + k)]) *
                               c.features[ix((10 * t + k) * mels + m)];
                }
                windowed[ix(o * (window + chunk) + window + t)] = sum;
            }
        }
        Matrix h(ix(chunk * units));
        for (std::int64_t o = 0; o < units; ++o) {
            for (std::int64_t t = 0; t < chunk; ++t) {
                // Tap k reads column t + k of the 14, so output 0 uses the four carried frames and
                // new frame 0.
                double sum = static_cast<float>(windowBias_[ix(o)]);
                for (std::int64_t k = 0; k < windowTaps; ++k)
                    sum += static_cast<float>(windowWeight_[ix(o * windowTaps + k)]) *
                           windowed[ix(o * (window + chunk) + t + k)];
                h[ix(t * units + o)] = sum;
            }
            for (std::int64_t j = 0; j < window; ++j)
                cnnWindow[ix(o * window + j)] = windowed[ix(o * (window + chunk) + chunk + j)];
        }
        h = frameNorm_.apply(h);
        double count = 0;
        for (const auto m : c.mask)
            count += m;
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            const auto& layer = layers_[l];
            auto& cache = caches[l];
            // The order matters: average the old cache, overwrite it from the unchanged h, and
            // only then add the context. Swapping the last two steps would store frames that
            // already contain it.
            Matrix context(ix(units), 0.0);
            for (std::int64_t j = 0; j < cacheFrames; ++j) {
                for (std::int64_t o = 0; o < units; ++o)
                    context[ix(o)] += cache[ix(j * units + o)] / cacheFrames;
            }
            std::copy(h.end() - cacheFrames * units, h.end(), cache.begin()); // the last frames stay
            for (std::int64_t t = 0; t < chunk; ++t) {
                for (std::int64_t o = 0; o < units; ++o)
                    h[ix(t * units + o)] += context[ix(o)];
            }
            // The state is summed over the whole chunk before the read loop starts, as in the
            // graph. Row o holds unit o's key against the 16 values of its own head: unit 20 fills
            // entries 320 to 335, from values 16 to 31.
            auto& state = keyStates[l];
            for (std::int64_t t = 0; t < chunk; ++t) {
                for (std::int64_t o = 0; o < units; ++o) {
                    const auto key = h[ix(t * units + o)] * static_cast<float>(layer.key[ix(o)]) * c.mask[ix(t)];
                    const auto hh = o / headDim, i = o % headDim;
                    for (std::int64_t j = 0; j < headDim; ++j)
                        state[ix((hh * headDim + i) * headDim + j)] +=
                            key * h[ix(t * units + hh * headDim + j)] *
                            static_cast<float>(layer.value[ix(hh * headDim + j)]);
                }
            }
            scaleStates[l] += count;
            Matrix read(ix(chunk * units), 0.0);
            for (std::int64_t t = 0; t < chunk; ++t) {
                for (std::int64_t o = 0; o < units; ++o) {
                    const auto query = h[ix(t * units + o)] * static_cast<float>(layer.query[ix(o)]);
                    const auto hh = o / headDim, i = o % headDim;
                    for (std::int64_t j = 0; j < headDim; ++j)
                        read[ix(t * units + hh * headDim + j)] +=
                            query * state[ix((hh * headDim + i) * headDim + j)] / std::max(scaleStates[l], 1.0);
                }
            }
            h = layer.norm.apply(mil::added(h, read));
        }
        for (std::int64_t s = 0; s < slots; ++s) {
            for (std::int64_t t = 0; t < chunk; ++t) {
                for (std::int64_t o = 0; o < units; ++o) {
                    const auto key =
                        h[ix(t * units + o)] * static_cast<float>(speakerGains_[ix(s * units + o)]) * c.mask[ix(t)];
                    const auto hh = o / headDim, i = o % headDim;
                    for (std::int64_t j = 0; j < headDim; ++j)
                        slotStates[ix(((s * heads + hh) * headDim + i) * headDim + j)] +=
                            key * h[ix(t * units + hh * headDim + j)];
                }
            }
        }
        slotScale += count;
        Matrix attractors(ix(slots * units), 0.0);
        for (std::int64_t s = 0; s < slots; ++s) {
            for (std::int64_t o = 0; o < units; ++o) {
                const auto hh = o / headDim, i = o % headDim;
                for (std::int64_t j = 0; j < headDim; ++j)
                    attractors[ix(s * units + hh * headDim + j)] +=
                        static_cast<float>(attractors_[ix(s * units + o)]) *
                        slotStates[ix(((s * heads + hh) * headDim + i) * headDim + j)] / std::max(slotScale, 1.0);
            }
        }
        // Warm-up frames are left out of the result only; they have already updated every state. A
        // chunk with two of them adds 8 × 4 = 32 probabilities, and one with ten adds none.
        for (std::int64_t t = c.warmupFrames; t < chunk; ++t) {
            for (std::int64_t s = 0; s < speakers; ++s) {
                double score = 0;
                for (std::int64_t o = 0; o < units; ++o)
                    score += h[ix(t * units + o)] * attractors[ix(s * units + o)];
                probabilities.push_back(1 / (1 + std::exp(-score / std::sqrt(double(units)))));
            }
        }
    }
    return probabilities;
}

} // namespace testsupport::lseend
