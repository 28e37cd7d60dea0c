/*
 * Writes a small streaming encoder as an ML Program and computes the same network in loops, with
 * both forms using the layers and prompt table made in the constructor. The two follow the same
 * steps: average the mel columns, add the context of earlier chunks, attend over cached and new
 * frames, then derive the next caches. A change to a step in write therefore needs its counterpart
 * in encode. Each encode call reads the caches left by the one before and then overwrites them, so
 * the chunks of a stream must go through one Caches object in order.
 */
#include "tests/support/MilCacheAwareEncoder.hpp"

#include <algorithm>

namespace testsupport::mil {
namespace {

constexpr std::int64_t melPerFrame = 8;
// Queries and keys are narrower than the frames, but the attention values are the 16-wide frames
// themselves, so its output can be added to them as a residual.
constexpr std::int64_t keyWidth = 8;
constexpr std::int64_t contextFrames = CacheAwareEncoder::channelFrames + CacheAwareEncoder::frames; // cached and new

// Row-major index. In band-major mel of 32 columns, band 2 at column 5 is 2 * 32 + 5 = 69.
std::size_t element(std::int64_t row, std::int64_t columns, std::int64_t column) {
    return static_cast<std::size_t>(row * columns + column);
}

} // namespace

// Each layer takes its own offset from the seed, so changing an offset changes the weights in both
// forms of the network.
CacheAwareEncoder::CacheAwareEncoder(std::uint64_t seed, Options options)
    : options_(options), melNorm_(bands, seed + 7), chunkProjection_(width, bands, seed),
      cacheProjection_(width, bands, seed + 1),
      promptEmbedding_(noise(static_cast<std::size_t>(std::max(1, options.prompts) * width), 1.0, seed + 2)),
      inputNorm_(width, seed + 3), query_(keyWidth, width, seed + 4), key_(keyWidth, width, seed + 5),
      outputNorm_(width, seed + 6) {}

void CacheAwareEncoder::write(const std::filesystem::path& folder, const std::string& name) const {
    MilWriter mil;
    mil.input("mel", "fp32", {1, bands, melColumns});
    mil.input("mel_length", "int32", {1});
    const Dims channelShape{1, 1, channelFrames, width}, timeShape{1, 1, width, timeFrames};
    std::string channel = "cache_channel", time = "cache_time";
    // From here on, channel and time name fp32 values in both modes: the casts of the fp16 states,
    // or the inputs directly. The network below needs no further case for reading them.
    if (options_.stateful) {
        mil.state("cache_channel_state", "fp16", channelShape);
        mil.state("cache_time_state", "fp16", timeShape);
        const auto read = [&](const std::string& state, const Dims& dims) {
            return mil.op("cast",
                          {{"x", mil.op("read_state", {{"input", state}}, "fp16", dims)}, {"dtype", mil.text("fp32")}},
                          "fp32", dims);
        };
        channel = read("cache_channel_state", channelShape);
        time = read("cache_time_state", timeShape);
    } else {
        mil.input("cache_channel", "fp32", channelShape);
        mil.input("cache_time", "fp32", timeShape);
    }
    // The valid length is not kept in a state even in stateful mode, so the caller has to feed
    // cache_len_out back in with the next chunk.
    mil.input("cache_len", "int32", {1});
    if (options_.prompts > 0) mil.input("prompt_id", "int32", {1});

    const auto op = [&](const std::string& kind, const MilWriter::Arguments& arguments, const Dims& dims) {
        return mil.op(kind, arguments, "fp32", dims);
    };
    const auto reshape = [&](const std::string& x, const Dims& dims) {
        return op("reshape", {{"x", x}, {"shape", mil.integers(dims)}}, dims);
    };
    // The output shape is end minus begin per axis: {0, 9, 0} to {1, 41, 16} gives {1, 32, 16}.
    const auto slice = [&](const std::string& x, const Dims& begin, const Dims& end) {
        Dims dims;
        for (std::size_t d = 0; d < begin.size(); ++d)
            dims.push_back(end[d] - begin[d]);
        return op("slice_by_index", {{"x", x}, {"begin", mil.integers(begin)}, {"end", mil.integers(end)}}, dims);
    };
    const auto plus = [&](const std::string& x, const std::string& y, const Dims& dims) {
        return op("add", {{"x", x}, {"y", y}}, dims);
    };
    const auto mean = [&](const std::string& x, std::int64_t axis, const Dims& dims) {
        return op("reduce_mean", {{"x", x}, {"axes", mil.integers({axis})}, {"keep_dims", mil.flag(true)}}, dims);
    };
    const Dims sequence{1, frames, width}, row{1, 1, width};

    const auto timeMajor = op("transpose", {{"x", "mel"}, {"perm", mil.integers({0, 2, 1})}}, {1, melColumns, bands});
    // The chunk starts behind the 9 cached columns, so frame 0 averages columns 9 to 16 and frame
    // 3 averages columns 33 to 40.
    const auto chunkMeans =
        writeFrameMeans(mil, slice(timeMajor, {0, cached, 0}, {1, melColumns, bands}), frames, melPerFrame, bands);
    const auto chunk = melNorm_.write(mil, chunkMeans, {1, frames, bands});
    const auto past =
        melNorm_.write(mil, mean(slice(timeMajor, {0, 0, 0}, {1, cached, bands}), 1, {1, 1, bands}), {1, 1, bands});
    // The context is a single [1, 1, 16] row that broadcasts over the four frames, so each frame
    // gets the same summary of the past.
    auto context = plus(cacheProjection_.write(mil, past, row), reshape(mean(time, 3, {1, 1, width, 1}), row), row);
    if (options_.prompts > 0) {
        const auto prompt = op("gather",
                               {{"x", mil.constant("fp32", {options_.prompts, width}, promptEmbedding_)},
                                {"indices", "prompt_id"},
                                {"axis", mil.integer(0)}},
                               {1, width});
        context = plus(context, reshape(prompt, row), row);
    }
    const auto h =
        inputNorm_.write(mil, plus(chunkProjection_.write(mil, chunk, sequence), context, sequence), sequence);

    // Cached frames come first. The validity list and the slice for the next channel cache both
    // rely on this order.
    const auto all =
        op("concat",
           {{"values", "(" + reshape(channel, {1, channelFrames, width}) + ", " + h + ")"}, {"axis", mil.integer(1)}},
           {1, contextFrames, width});
    const auto cachedValid = writeValidPositions(mil, mil.integer(channelFrames), "cache_len", channelFrames);
    const auto valid = op(
        "concat",
        {{"values", "(" + cachedValid + ", " + mil.constant("fp32", {frames}, std::vector<double>(frames, 1.0)) + ")"},
         {"axis", mil.integer(0)}},
        {contextFrames});
    // One row of 7 flags serves all four queries, so a new frame also attends to the later frames
    // of its own chunk. With a cache_len of 1 the valid positions are 1, 0, 0, 1, 1, 1, 1.
    const auto mask = reshape(writeValidityMask(mil, valid, {contextFrames}), {1, 1, contextFrames});
    const auto attended = op("scaled_dot_product_attention",
                             {{"query", query_.write(mil, h, {1, frames, keyWidth})},
                              {"key", key_.write(mil, all, {1, contextFrames, keyWidth})},
                              {"value", all},
                              {"attn_mask", mask}},
                             sequence);
    const auto out = outputNorm_.write(mil, plus(h, attended, sequence), sequence);
    const auto channelMajor = op("transpose", {{"x", out}, {"perm", mil.integers({0, 2, 1})}}, {1, width, frames});
    mil.named("encoded", "cast", {{"x", channelMajor}, {"dtype", mil.text("fp16")}}, "fp16", {1, width, frames});

    // Of the 7 context frames the slice keeps 4 to 6, which are the new frames 1 to 3; no old
    // cached frame outlives a chunk.
    const auto nextChannel = reshape(slice(all, {0, frames, 0}, {1, contextFrames, width}), channelShape);
    const auto nextTime = reshape(
        op("transpose",
           {{"x", slice(h, {0, frames - timeFrames, 0}, {1, frames, width})}, {"perm", mil.integers({0, 2, 1})}},
           {1, width, timeFrames}),
        timeShape);
    // A chunk's 4 frames fill the 3 places by themselves, so a cache_len of 0 already gives min(4,
    // 3) = 3.
    mil.named("cache_len_out", "minimum",
              {{"x", mil.op("add", {{"x", "cache_len"}, {"y", mil.integer(frames)}}, "int32", {1})},
               {"y", mil.integer(channelFrames)}},
              "int32", {1});
    if (options_.stateful) {
        // The states hold fp16 while the network runs in fp32, hence the cast before each write.
        // These writes replace the two cache outputs of the other mode.
        const auto store = [&](const std::string& value, const std::string& state, const Dims& dims) {
            mil.call("write_state",
                     {{"data", mil.op("cast", {{"x", value}, {"dtype", mil.text("fp16")}}, "fp16", dims)},
                      {"input", state}});
        };
        store(nextChannel, "cache_channel_state", channelShape);
        store(nextTime, "cache_time_state", timeShape);
        mil.returns({"encoded", "cache_len_out"});
    } else {
        mil.named("cache_channel_out", nextChannel, "fp32", channelShape);
        mil.named("cache_time_out", nextTime, "fp32", timeShape);
        mil.returns({"encoded", "cache_channel_out", "cache_time_out", "cache_len_out"});
    }
    mil.write(folder, name);
}

// The mel holds `bands` rows of melFrames columns each. With prompts enabled, promptId must lie
// from 0 to prompts - 1, as it indexes the embedding table directly.
Matrix CacheAwareEncoder::encode(const std::vector<float>& mel, std::int64_t melFrames, Caches& caches,
                                 int promptId) const {
    // The encoder's input, time-major: the cached columns, then the chunk's first frames.
    Matrix input(static_cast<std::size_t>(melColumns * bands), 0.0);
    // Columns that neither the cache nor the chunk supplies stay zero, as after a reset or with a
    // chunk shorter than 32 columns.
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t j = 0; j < caches.melColumns; ++j)
            input[element(j, bands, b)] = caches.mel[element(b, caches.melColumns, j)];
        for (std::int64_t j = 0; j < std::min(melColumns - cached, melFrames); ++j)
            input[element(cached + j, bands, b)] = mel[element(b, melFrames, j)];
    }
    Matrix chunk(static_cast<std::size_t>(frames * bands), 0.0), past(static_cast<std::size_t>(bands), 0.0);
    // The divisors stay at 9 and 8 even when some columns are zero padding, because the program
    // averages over its full fixed input. Chunk column 17 goes to frame 17 / 8 = 2.
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t j = 0; j < cached; ++j)
            past[static_cast<std::size_t>(b)] += input[element(j, bands, b)] / cached;
        for (std::int64_t j = 0; j < frames * melPerFrame; ++j)
            chunk[element(j / melPerFrame, bands, b)] += input[element(cached + j, bands, b)] / melPerFrame;
    }
    const auto context = cacheProjection_.apply(melNorm_.apply(past));
    auto x = chunkProjection_.apply(melNorm_.apply(chunk));
    // This reads the time cache of the previous chunk, so it has to run before that cache is
    // overwritten below.
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t d = 0; d < width; ++d) {
            double timeMean = 0;
            for (std::int64_t k = 0; k < timeFrames; ++k)
                timeMean += caches.time[element(d, timeFrames, k)] / timeFrames;
            const double prompt =
                options_.prompts > 0 ? static_cast<float>(promptEmbedding_[element(promptId, width, d)]) : 0.0;
            x[element(t, width, d)] += context[static_cast<std::size_t>(d)] + timeMean + prompt;
        }
    }
    const auto h = inputNorm_.apply(x);

    auto all = caches.channel;
    all.insert(all.end(), h.begin(), h.end());
    std::vector<double> valid(static_cast<std::size_t>(contextFrames), 1.0);
    for (std::int64_t j = 0; j < channelFrames; ++j)
        valid[static_cast<std::size_t>(j)] = j < caches.length ? 1.0 : 0.0;
    const auto attended = attention(query_.apply(h), key_.apply(all), all, keyWidth, validityMask(valid), width);
    // Rounded because the program casts its encoded output to fp16.
    const auto encoded = roundedToHalf(outputNorm_.apply(added(h, attended)));

    // The cache takes the frames as they were before attention, from the tail of the joined list,
    // not the encoded output.
    caches.channel.assign(all.end() - channelFrames * width, all.end());
    for (std::int64_t d = 0; d < width; ++d) {
        for (std::int64_t k = 0; k < timeFrames; ++k)
            caches.time[element(d, timeFrames, k)] = h[element(frames - timeFrames + k, width, d)];
    }
    // States keep fp16 between chunks, so the carried values lose the same precision here. Without
    // states they stay unrounded, standing for the fp32 outputs.
    if (options_.stateful) {
        caches.channel = roundedToHalf(std::move(caches.channel));
        caches.time = roundedToHalf(std::move(caches.time));
    }
    caches.length = std::min(caches.length + frames, channelFrames);
    // The new column count is set first because it is also the row stride of the resized cache. A
    // chunk of 32 columns leaves its columns 23 to 31; one of 5 columns leaves all 5.
    caches.melColumns = std::min(melFrames, cached);
    caches.mel.assign(static_cast<std::size_t>(bands * caches.melColumns), 0.0);
    for (std::int64_t b = 0; b < bands; ++b) {
        for (std::int64_t j = 0; j < caches.melColumns; ++j)
            caches.mel[element(b, caches.melColumns, j)] =
                mel[element(b, melFrames, melFrames - caches.melColumns + j)];
    }
    return encoded;
}

} // namespace testsupport::mil
