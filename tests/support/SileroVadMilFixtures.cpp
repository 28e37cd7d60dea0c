/*
 * Holds one set of fixed weights and uses it twice: write lays them out as the constants and
 * operations of an ML Program, run does the same arithmetic in plain loops. Each step in one has
 * its counterpart in the other, so a change of size, layout or formula must be made in both. The
 * recurrent state stays with the caller, who passes it to run again for the next stretch of audio.
 */
#include "tests/support/SileroVadMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"

#include <cmath>
#include <stdexcept>

namespace testsupport::vad {
namespace {

using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t inputLength = 4160;
constexpr std::int64_t frameLength = 576;
constexpr std::int64_t frameStep = 512;
// (4160 - 576) / 512 + 1 = 8 with no remainder: the last frame starts at 3584 and ends exactly at
// sample 4160.
constexpr std::int64_t frames = (inputLength - frameLength) / frameStep + 1;
constexpr std::int64_t filters = 32;
constexpr std::int64_t stateWidth = 128;

} // namespace

// The filters lie one after another, 576 weights each; the conv weight's shape {32, 1, 576} and
// the index f * frameLength + j in run both rely on that order.
SileroVadMilNetwork::SileroVadMilNetwork()
    : filters_(mil::noise(filters * frameLength, 0.25, 41)), filterBias_(mil::noise(filters, 0.5, 42)),
      lstm_(filters, stateWidth, 43, 0.5, 0.2), output_(1, stateWidth, 44) {}

void SileroVadMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("audio_input", "fp32", {1, inputLength});
    mil.input("hidden_state", "fp32", {1, stateWidth});
    mil.input("cell_state", "fp32", {1, stateWidth});
    const auto signal = mil.op("reshape", {{"x", "audio_input"}, {"shape", mil.integers({1, 1, inputLength})}}, "fp32",
                               {1, 1, inputLength});
    const mil::Dims filtered{1, filters, frames};
    // With "valid" padding no frame reaches past the signal, which gives the 8 positions declared
    // in filtered.
    const auto y = mil.op("conv",
                          {{"x", signal},
                           {"weight", mil.constant("fp32", {filters, 1, frameLength}, filters_)},
                           {"bias", mil.constant("fp32", {filters}, filterBias_)},
                           {"strides", mil.integers({frameStep})},
                           {"pad_type", mil.text("valid")},
                           {"dilations", mil.integers({1})},
                           {"groups", mil.integer(1)}},
                          "fp32", filtered);
    // Adding 1 before the logarithm keeps its argument at 1 or more, so a zero response gives 0
    // and not minus infinity.
    const auto energy = mil.op(
        "log",
        {{"x", mil.op("add", {{"x", mil.op("square", {{"x", y}}, "fp32", filtered)}, {"y", mil.real(1)}}, "fp32",
                      filtered)}},
        "fp32", filtered);
    // Permutation {2, 0, 1} turns [1, 32, 8] into [8, 1, 32], putting time first for the LSTM.
    const auto steps =
        mil.op("transpose", {{"x", energy}, {"perm", mil.integers({2, 0, 1})}}, "fp32", {frames, 1, filters});
    const auto lstm = lstm_.write(mil, steps, "hidden_state", "cell_state", frames);
    const auto rows = mil.op("reshape", {{"x", lstm.sequence}, {"shape", mil.integers({frames, stateWidth})}}, "fp32",
                             {frames, stateWidth});
    const auto probabilities = mil.op("sigmoid", {{"x", output_.write(mil, rows, {frames, 1})}}, "fp32", {frames, 1});
    mil.named("vad_output", "reduce_mean",
              {{"x", probabilities}, {"axes", mil.integers({0})}, {"keep_dims", mil.flag(true)}}, "fp32", {1, 1});
    mil.named("new_hidden_state", lstm.h, "fp32", {1, stateWidth});
    mil.named("new_cell_state", lstm.c, "fp32", {1, stateWidth});
    mil.returns({"vad_output", "new_hidden_state", "new_cell_state"});
    mil.write(folder, std::string(norvox::ModelNames::VAD::sileroVad));
}

double SileroVadMilNetwork::run(const std::vector<double>& audioInput, mil::Lstm::State& state) const {
    // The loops below read up to index 7 * 512 + 575 = 4159 without further checks.
    if (audioInput.size() != static_cast<std::size_t>(inputLength))
        throw std::invalid_argument("audio_input holds 4160 values");
    Matrix energies;
    for (std::int64_t k = 0; k < frames; ++k) {
        for (std::int64_t f = 0; f < filters; ++f) {
            // Weights and bias are rounded to float because the bundle stores them as fp32; the
            // sums themselves stay in double.
            double y = static_cast<float>(filterBias_[static_cast<std::size_t>(f)]);
            for (std::int64_t j = 0; j < frameLength; ++j)
                y += static_cast<float>(filters_[static_cast<std::size_t>(f * frameLength + j)]) *
                     audioInput[static_cast<std::size_t>(k * frameStep + j)];
            energies.push_back(std::log(1 + y * y));
        }
    }
    const auto scores = output_.apply(lstm_.apply(energies, state));
    double mean = 0;
    for (const double score : scores)
        mean += mil::sigmoid(score) / static_cast<double>(frames);
    return mean;
}

} // namespace testsupport::vad
