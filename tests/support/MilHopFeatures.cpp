/*
 * Cuts a fixed window of audio into frames of one hop, projects each, takes log(1 + y²) and zeroes
 * the frames past the valid count. write() emits this as MIL with the valid length known only at
 * run time, and apply() does it in loops for the audio it is given. Both use the same projection_,
 * so their weights agree.
 */
#include "tests/support/MilHopFeatures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport::mil {

HopFeatures::HopFeatures(std::int64_t samples, std::int64_t hop, int bands, std::uint64_t seed, double range)
    : samples_(samples), hop_(hop), projection_(bands, static_cast<int>(hop), seed, range) {}

void HopFeatures::write(MilWriter& mil, const std::string& audio, const std::string& length,
                        const std::string& featuresName, const std::string& lengthName) const {
    const std::int64_t count = frames();
    const std::int64_t width = bands();
    // The extra hop of zeros supplies the last frame. The reshape below needs samples to be a
    // multiple of hop: 480 samples with a hop of 160 become 640 values, or 4 rows of 160.
    const auto padded = mil.op("pad", {{"x", audio}, {"pad", mil.integers({0, hop_})}}, "fp32", {samples_ + hop_});
    const auto hops = mil.op("reshape", {{"x", padded}, {"shape", mil.integers({count, hop_})}}, "fp32", {count, hop_});
    const Dims grid{count, width};
    const auto y = projection_.write(mil, hops, grid);
    const auto squared = mil.op("square", {{"x", y}}, "fp32", grid);
    const auto energy =
        mil.op("log", {{"x", mil.op("add", {{"x", squared}, {"y", mil.real(1)}}, "fp32", grid)}}, "fp32", grid);
    // A length of 320 with a hop of 160 gives 3 valid frames, and a full window of 480 gives 4,
    // which is frames().
    const auto valid = mil.named(
        lengthName, "add",
        {{"x", mil.op("floor_div", {{"x", length}, {"y", mil.integer(hop_)}}, "int32", {1})}, {"y", mil.integer(1)}},
        "int32", {1});
    // Shaped as one column so that the product broadcasts each frame's 1 or 0 over its bands.
    const auto column =
        mil.op("reshape",
               {{"x", writeValidPositions(mil, mil.integer(count), valid, count)}, {"shape", mil.integers({count, 1})}},
               "fp32", {count, 1});
    const auto masked = mil.op("mul", {{"x", energy}, {"y", column}}, "fp32", grid);
    const auto bandMajor = mil.op("transpose", {{"x", masked}, {"perm", mil.integers({1, 0})}}, "fp32", {width, count});
    mil.named(featuresName, "expand_dims", {{"x", bandMajor}, {"axes", mil.integers({0})}}, "fp32", {1, width, count});
}

Matrix HopFeatures::apply(const std::vector<double>& audio, std::int64_t& validFrames) const {
    if (static_cast<std::int64_t>(audio.size()) > samples_)
        throw std::invalid_argument("a window holds at most " + std::to_string(samples_) + " samples");
    // Starting from zeros covers both the extra hop and audio shorter than the window.
    Matrix hops(static_cast<std::size_t>(frames() * hop_), 0.0);
    std::copy(audio.begin(), audio.end(), hops.begin());
    auto features = projection_.apply(hops);
    validFrames = static_cast<std::int64_t>(audio.size()) / hop_ + 1;
    const auto width = static_cast<std::size_t>(bands());
    for (std::size_t i = 0; i < features.size(); ++i) {
        auto& v = features[i];
        // i / width is the frame a value belongs to; frames from validFrames on become exactly 0,
        // as the mask does in write().
        v = static_cast<std::int64_t>(i / width) < validFrames ? std::log(1 + v * v) : 0.0;
    }
    return features;
}

} // namespace testsupport::mil
