/*
 * Emits two networks as ML Program bundles and evaluates the same layers in plain doubles to
 * derive the turns expected from a clip. The constructor builds the layers once, and write() and
 * diarize() both use them. embed() repeats the pooling that write() spells out as operations, so
 * the two must change together. For each chunk, diarize() goes from class decisions to slot masks,
 * then to embeddings, and finally to runs of frames.
 */
#include "tests/support/DiarizerMilFixtures.hpp"

#include "Norvox/Hub/ModelNames+Diarization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport::diarization {
namespace {

using mil::Matrix;
using mil::MilWriter;
namespace names = norvox::ModelNames::Diarizer;

using Segmentation = mil::PowersetSegmentation;
constexpr std::int64_t chunk = Segmentation::samples;
constexpr std::int64_t frames = Segmentation::frames;
constexpr std::int64_t slots = 3;
constexpr std::int64_t rows = 3; // of the embedding model's inputs
constexpr std::int64_t width = 256;
// Equals 270 samples at 16 kHz.
constexpr double frameStep = 0.016875;    // seconds per segmentation frame
constexpr double minimumActivity = 10;    // frames
// 59 frames last 0.995625 s and 60 last 1.0125 s.
constexpr std::int64_t shortestTurn = 60; // frames: the fewest that last the minimum 1 s

constexpr auto& powerset = Segmentation::speakers;

} // namespace

DiarizerMilNetworks::DiarizerMilNetworks()
    : segmentation_(91, 96), embeddingFrames_(Segmentation::geometry(8), 93), embedding_(width, 8, 94) {}

void DiarizerMilNetworks::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        mil.input("audio", "fp32", {1, 1, chunk});
        segmentation_.write(mil, "audio", 1, "segments");
        mil.returns({"segments"});
        mil.write(folder, std::string(names::segmentation));
    }
    MilWriter mil;
    mil.input("waveform", "fp32", {rows, chunk});
    mil.input("mask", "fp32", {rows, frames});
    const auto signal =
        mil.op("expand_dims", {{"x", "waveform"}, {"axes", mil.integers({1})}}, "fp32", {rows, 1, chunk});
    const auto energies = embeddingFrames_.write(mil, signal, rows, frames);
    // The trailing axis of 1 lets one mask value scale all 8 channels of its frame.
    const auto weights =
        mil.op("reshape", {{"x", "mask"}, {"shape", mil.integers({rows, frames, 1})}}, "fp32", {rows, frames, 1});
    const auto sum = mil.op("reduce_sum",
                            {{"x", mil.op("mul", {{"x", energies}, {"y", weights}}, "fp32", {rows, frames, 8})},
                             {"axes", mil.integers({1})}},
                            "fp32", {rows, 8});
    // The floor makes an empty mask give a zero mean instead of 0 / 0. Keeping the summed axis
    // leaves [3, 1], which broadcasts against [3, 8] in the division.
    const auto total =
        mil.op("maximum",
               {{"x", mil.op("reduce_sum", {{"x", "mask"}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}},
                             "fp32", {rows, 1})},
                {"y", mil.real(1e-3)}},
               "fp32", {rows, 1});
    const auto mean = mil.op("real_div", {{"x", sum}, {"y", total}}, "fp32", {rows, 8});
    // The identity gives the dense layer's result the output name that returns() refers to.
    mil.named("embedding", "identity", {{"x", embedding_.write(mil, mean, {rows, width})}}, "fp32", {rows, width});
    mil.returns({"embedding"});
    mil.write(folder, std::string(names::embedding));
}

Matrix DiarizerMilNetworks::embed(const Matrix& energies, const std::vector<double>& mask) const {
    const auto channels = static_cast<std::size_t>(embeddingFrames_.channels());
    Matrix mean(channels, 0.0);
    double total = 0;
    for (std::size_t f = 0; f < mask.size(); ++f) {
        total += mask[f];
        // Energies lie frame by frame, with the channels of one frame side by side.
        for (std::size_t c = 0; c < channels; ++c)
            mean[c] += energies[f * channels + c] * mask[f];
    }
    for (auto& v : mean)
        v /= std::max(total, 1e-3);
    return embedding_.apply(mean);
}

DiarizerMilNetworks::Diarized DiarizerMilNetworks::diarize(const std::vector<float>& samples) const {
    // Infinity lets the first chunk's margin win; empty audio keeps it and gives no turns.
    Diarized diarized{{}, std::numeric_limits<double>::infinity()};
    // The last chunk is padded with zeros: 200000 samples make two chunks, the second with 40000
    // samples of audio.
    for (std::size_t first = 0; first < samples.size(); first += chunk) {
        std::vector<double> audio(static_cast<std::size_t>(chunk), 0.0);
        std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first),
                  samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), first + chunk)),
                  audio.begin());
        const auto decisions = mil::argmaxRows(segmentation_.apply(audio), Segmentation::classes);
        diarized.smallestMargin = std::min(diarized.smallestMargin, decisions.smallestMargin);
        const auto energies = embeddingFrames_.apply(audio);
        const double offset = static_cast<double>(first) / 16000;
        std::vector<Turn> turns;
        for (std::size_t s = 0; s < slots; ++s) {
            std::vector<double> mask(static_cast<std::size_t>(frames));
            double activity = 0, masked = 0;
            for (std::size_t f = 0; f < mask.size(); ++f) {
                const auto& active = powerset[static_cast<std::size_t>(decisions.indices[f])];
                activity += active[s];
                // Frames where two slots speak count as activity but are left out of the mask, so
                // the embedding comes from solo speech only.
                mask[f] = active[0] + active[1] + active[2] < 2 ? active[s] : 0;
                masked += mask[f];
            }
            // The bounds differ: exactly 10 active frames are too few, while exactly 10 solo
            // frames are enough.
            if (activity <= minimumActivity || masked < minimumActivity) continue; // no usable embedding
            const auto embedding = embed(energies, mask);
            double norm = 0;
            for (const auto v : embedding)
                norm += v * v;
            // Written as a negation so that a NaN norm is refused too.
            if (!(std::sqrt(norm) > 0.1)) continue; // refused as a speaker's embedding
            std::size_t begin = 0;
            // Runs one step past the last frame so that a turn still open there gets closed.
            for (std::size_t f = 0; f <= mask.size(); ++f) {
                const bool active = f < mask.size() && powerset[static_cast<std::size_t>(decisions.indices[f])][s];
                // Runs follow the slot's activity, not the mask, so overlapped speech does not
                // split a turn. Active frames 100 to 159 set `begin` to 100 and close at f = 160,
                // giving 1.6875 s to 2.7 s plus the chunk's offset.
                if (active && (f == 0 || !powerset[static_cast<std::size_t>(decisions.indices[f - 1])][s])) begin = f;
                if (!active && f > 0 && powerset[static_cast<std::size_t>(decisions.indices[f - 1])][s] &&
                    f - begin >= shortestTurn)
                    turns.push_back({offset + frameStep * double(begin), offset + frameStep * double(f), embedding});
            }
        }
        // Slots were handled one after another, so turns need sorting by start; those that start
        // together stay in slot order.
        std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
        diarized.turns.insert(diarized.turns.end(), turns.begin(), turns.end());
    }
    return diarized;
}

} // namespace testsupport::diarization
