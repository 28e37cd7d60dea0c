/*
 * Builds a small two-signal enhancement network twice from the same seeded weights: write() emits
 * it as an ML Program bundle, and enhance() computes a whole clip in double loops. Both delay the
 * signals by one frame of 256 samples, turn filter outputs of each into log energies, run an LSTM
 * over them and scale mic minus half of ref by the resulting gain. Between calls the graph carries
 * the last frame of each signal and the LSTM state in fp16, and enhance() imitates that rounding,
 * so its result depends on the chunk size given to the constructor.
 */
#include "tests/support/LocalVqeMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"

#include <cmath>

namespace testsupport::vad {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t hop = 256;
constexpr std::int64_t filtersPerSignal = 8;
constexpr std::int64_t width = 32;

double halved(double value) { return mil::roundedToHalf({value}).front(); }

// log(1 + y²) of every value.
std::string writeEnergy(MilWriter& mil, const std::string& y, const Dims& dims) {
    // Adding one keeps the logarithm at zero or above and makes a zero input give exactly zero.
    const auto squared = mil.op("square", {{"x", y}}, "fp32", dims);
    return mil.op("log", {{"x", mil.op("add", {{"x", squared}, {"y", mil.real(1)}}, "fp32", dims)}}, "fp32", dims);
}

// The signal's framesPerCall one later: the state frame, then all but the last; and the last frame.
std::pair<std::string, std::string> writeDelayed(MilWriter& mil, const std::string& signal, const std::string& state,
                                                 std::int64_t framesPerCall) {
    // With a single frame per call, the delayed block is just the state, and the incoming frame
    // becomes the next state.
    if (framesPerCall == 1) return {state, signal};
    const auto slice = [&](std::int64_t begin, std::int64_t end) {
        return mil.op("slice_by_index",
                      {{"x", signal},
                       {"begin", mil.integers({0, begin, 0})},
                       {"end", mil.integers({1, end, hop})},
                       {"end_mask", mil.flags({false, false, false})},
                       {"squeeze_mask", mil.flags({false, false, false})}},
                      "fp32", {1, end - begin, hop});
    };
    // For four frames f0 to f3 the delayed block is state, f0, f1, f2, and f3 is handed back for
    // the next call.
    const auto delayed =
        mil.op("concat", {{"values", "(" + state + ", " + slice(0, framesPerCall - 1) + ")"}, {"axis", mil.integer(1)}},
               "fp32", {1, framesPerCall, hop});
    return {delayed, slice(framesPerCall - 1, framesPerCall)};
}

} // namespace

// The LSTM takes 16 inputs, eight log energies from each signal, and its 32 outputs feed a single
// gain per frame.
LocalVqeMilNetwork::LocalVqeMilNetwork(norvox::LocalVqeChunk chunk)
    : chunk_(chunk), micFilters_(filtersPerSignal, hop, 51, 0.25), refFilters_(filtersPerSignal, hop, 52, 0.25),
      lstm_(2 * filtersPerSignal, width, 53, 0.5, 0.3), gain_(1, width, 54) {}

void LocalVqeMilNetwork::write(const std::filesystem::path& folder) const {
    const std::int64_t framesPerCall = norvox::framesPerCall(chunk_);
    MilWriter mil;
    const Dims block{1, framesPerCall, hop};
    mil.input("mic", "fp32", block);
    mil.input("ref", "fp32", block);
    mil.input("in_mic", "fp32", {1, 1, hop});
    mil.input("in_ref", "fp32", {1, 1, hop});
    mil.input("in_h", "fp16", {1, width});
    mil.input("in_c", "fp16", {1, width});
    // From here on the graph works on the delayed signals only; the newest frame of each goes
    // straight to the output state.
    const auto [mic, micLast] = writeDelayed(mil, "mic", "in_mic", framesPerCall);
    const auto [ref, refLast] = writeDelayed(mil, "ref", "in_ref", framesPerCall);
    const Dims projected{1, framesPerCall, filtersPerSignal};
    // Mic energies come before ref energies on the last axis. features() must append them in the
    // same order, or the LSTM weights would meet the wrong inputs.
    const auto features =
        mil.op("concat",
               {{"values", "(" + writeEnergy(mil, micFilters_.write(mil, mic, projected), projected) + ", " +
                               writeEnergy(mil, refFilters_.write(mil, ref, projected), projected) + ")"},
                {"axis", mil.integer(2)}},
               "fp32", {1, framesPerCall, 2 * filtersPerSignal});
    // The LSTM wants the time steps on the first axis, so frames and batch change places.
    const auto steps = mil.op("transpose", {{"x", features}, {"perm", mil.integers({1, 0, 2})}}, "fp32",
                              {framesPerCall, 1, 2 * filtersPerSignal});
    // The state arrives in fp16 but the LSTM computes in fp32, so it is widened here and narrowed
    // again for "out_h" and "out_c".
    const auto toFloat = [&](const std::string& state) {
        return mil.op("cast", {{"x", state}, {"dtype", mil.text("fp32")}}, "fp32", {1, width});
    };
    const auto lstm = lstm_.write(mil, steps, toFloat("in_h"), toFloat("in_c"), framesPerCall);
    const auto rows = mil.op("reshape", {{"x", lstm.sequence}, {"shape", mil.integers({framesPerCall, width})}}, "fp32",
                             {framesPerCall, width});
    // The shape [1, frames, 1] lets one gain broadcast over all 256 samples of its frame.
    const auto gain = mil.op(
        "reshape",
        {{"x", mil.op("sigmoid", {{"x", gain_.write(mil, rows, {framesPerCall, 1})}}, "fp32", {framesPerCall, 1})},
         {"shape", mil.integers({1, framesPerCall, 1})}},
        "fp32", {1, framesPerCall, 1});
    const auto cleaned = mil.op(
        "sub", {{"x", mic}, {"y", mil.op("mul", {{"x", ref}, {"y", mil.real(0.5)}}, "fp32", block)}}, "fp32", block);
    const auto enhanced = mil.op("mul", {{"x", cleaned}, {"y", gain}}, "fp32", block);
    mil.named("enhanced", "reshape", {{"x", enhanced}, {"shape", mil.integers({1, framesPerCall * hop})}}, "fp32",
              {1, framesPerCall * hop});
    mil.named("out_mic", micLast, "fp32", {1, 1, hop});
    mil.named("out_ref", refLast, "fp32", {1, 1, hop});
    mil.named("out_h", "cast", {{"x", lstm.h}, {"dtype", mil.text("fp16")}}, "fp16", {1, width});
    mil.named("out_c", "cast", {{"x", lstm.c}, {"dtype", mil.text("fp16")}}, "fp16", {1, width});
    mil.returns({"enhanced", "out_mic", "out_ref", "out_h", "out_c"});
    // The bundle's name follows the hub's file name for this chunk size, with the extension
    // removed.
    mil.write(folder,
              std::filesystem::path(norvox::ModelNames::LocalVQE::modelFile(norvox::LocalVqeVariant::v13, chunk_))
                  .stem()
                  .string());
}

// Handles one frame: both pointers must have 256 readable values.
std::vector<double> LocalVqeMilNetwork::features(const double* mic, const double* ref) const {
    auto values = micFilters_.apply(Matrix(mic, mic + hop));
    const auto refValues = refFilters_.apply(Matrix(ref, ref + hop));
    values.insert(values.end(), refValues.begin(), refValues.end());
    for (auto& v : values)
        v = std::log(1 + v * v);
    return values;
}

std::vector<double> LocalVqeMilNetwork::enhance(const std::vector<float>& mic, const std::vector<float>& ref) const {
    // Frame m of the clip is the call's delayed frame m + 1: a zero frame comes first.
    const auto count = mic.size();
    // Rounds the length up to whole frames and adds one for the delay: 600 samples need 3 + 1 = 4
    // frames, and an empty clip still takes one.
    const auto steps = (count + static_cast<std::size_t>(hop) - 1) / static_cast<std::size_t>(hop) + 1;
    // Zeros fill the leading frame and the end of the last one. The buffers are sized by mic, so
    // ref must fit the same padded length, 768 samples for a mic of 600; a shorter ref is followed
    // by zeros.
    std::vector<double> micFrames(steps * static_cast<std::size_t>(hop), 0.0), refFrames(micFrames.size(), 0.0);
    std::copy(mic.begin(), mic.end(), micFrames.begin() + hop);
    std::copy(ref.begin(), ref.end(), refFrames.begin() + hop);
    auto state = lstm_.zeroState();
    std::vector<double> enhanced(micFrames.size(), 0.0);
    for (std::size_t step = 0; step < steps; ++step) {
        // Rounding happens only where a new call would begin. Within a call the LSTM keeps its
        // full precision from frame to frame.
        if (step % static_cast<std::size_t>(norvox::framesPerCall(chunk_)) == 0) {
            // Each call starts from the fp16 state the previous one gave back.
            for (auto* values : {&state.h, &state.c}) {
                for (auto& v : *values)
                    v = halved(v);
            }
        }
        const auto offset = step * static_cast<std::size_t>(hop);
        const auto hidden = lstm_.apply(features(&micFrames[offset], &refFrames[offset]), state);
        const double g = mil::sigmoid(gain_.apply(hidden).front());
        for (std::size_t i = offset; i < offset + static_cast<std::size_t>(hop); ++i)
            enhanced[i] = g * (micFrames[i] - refFrames[i] / 2);
    }
    // Drops the leading zero frame and the padding, so the result lines up with mic and has its
    // length: 600 samples come from positions 256 to 855.
    return std::vector<double>(enhanced.begin() + hop, enhanced.begin() + hop + static_cast<std::ptrdiff_t>(count));
}

} // namespace testsupport::vad
