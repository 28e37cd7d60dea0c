/*
 * Builds one set of small networks and uses it twice: write() emits them as model bundles, and
 * prepare() runs the same layer objects in double precision for reference results. In prepare()
 * each window is segmented, its winning classes become a mask per local speaker, and a mask that
 * is long enough pools the window's filter bank into an embedding and then a rho. The pooling is
 * coded once as graph operations and once as loops, so a change to one needs the same change in
 * the other. The constructor sets the members, and the later methods leave them unchanged.
 */
#include "tests/support/OfflineDiarizerMilFixtures.hpp"

#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace testsupport::offlinediarization {
namespace {

using mil::Matrix;
using mil::MilWriter;
using Segmentation = mil::PowersetSegmentation;
namespace names = norvox::ModelNames::OfflineDiarizer;

constexpr std::int64_t flexible = -1;
constexpr std::int64_t window = Segmentation::samples;
constexpr std::int64_t step = 32000; // 2 s: a fifth of the window
constexpr std::int64_t frames = Segmentation::frames;
constexpr std::int64_t bankChannels = 16;
constexpr std::int64_t bins = 80;
constexpr std::int64_t bankFrames = 998;
constexpr std::int64_t width = 256;
constexpr std::int64_t rhoWidth = 128;
constexpr std::int64_t minimumFrames = 59; // ⌈1 s / (10 s / 589)⌉

// The segmentation frame each filter-bank frame falls in.
std::int64_t weightFrame(std::int64_t bankFrame) { return bankFrame * frames / bankFrames; }

// The filter-bank frames (400 samples every 160) that hold only exact zeros of `audio`.
std::vector<bool> silentFrames(const std::vector<double>& audio) {
    // The last frame, 997, covers samples 159520 to 159919, so a full window of 160000 samples
    // holds every frame and the clamps below do not bite.
    std::vector<bool> silent(static_cast<std::size_t>(bankFrames));
    for (std::int64_t f = 0; f < bankFrames; ++f) {
        const auto begin = std::min<std::size_t>(static_cast<std::size_t>(f * 160), audio.size());
        const auto end = std::min<std::size_t>(begin + 400, audio.size());
        // A single non-zero sample makes the frame count as signal, however quiet it is.
        silent[static_cast<std::size_t>(f)] =
            std::all_of(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                        audio.begin() + static_cast<std::ptrdiff_t>(end), [](double v) { return v == 0; });
    }
    return silent;
}

} // namespace

// The dense layers take their output width before their input width: embedding_ maps 80 bins to
// 256 values and plda_ maps those 256 to 128.
OfflineDiarizerMilNetworks::OfflineDiarizerMilNetworks()
    : segmentation_(91, 96), bankFrames_({32, 10, 40, 16, bankChannels}, 101), bins_(bins, bankChannels, 102),
      embedding_(width, bins, 103, 0.5), plda_(rhoWidth, width, 104, 0.1) {
    for (const auto v : mil::noise(static_cast<std::size_t>(rhoWidth), 0.5, 105))
        psi_.push_back(static_cast<float>(1 + v));
}

// Each block has its own MilWriter, so one bundle's operations stay out of the next. The names
// given to inputs and returns are the contract by which a caller finds the arrays.
void OfflineDiarizerMilNetworks::write(const std::filesystem::path& folder) const {
    {
        MilWriter mil;
        mil.input("audio", "fp32", {flexible, 1, window});
        segmentation_.write(mil, "audio", flexible, "segments");
        mil.returns({"segments"});
        mil.write(folder, std::string(names::segmentation));
    }
    {
        MilWriter mil;
        mil.input("audio", "fp32", {1, 1, window});
        const auto frameBins = bins_.write(mil, bankFrames_.write(mil, "audio", 1, bankFrames), {1, bankFrames, bins});
        // The layers work time-major, [1, 998, 80], while the contract is bin-major, so the axes
        // are swapped before the extra dimension goes in. filterBank() keeps the time-major order.
        const auto binMajor =
            mil.op("transpose", {{"x", frameBins}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, bins, bankFrames});
        mil.named("fbank_features", "expand_dims", {{"x", binMajor}, {"axes", mil.integers({1})}}, "fp32",
                  {1, 1, bins, bankFrames});
        mil.returns({"fbank_features"});
        mil.write(folder, std::string(names::fbank));
    }
    {
        MilWriter mil;
        mil.input("fbank_features", "fp32", {1, 1, bins, bankFrames});
        mil.input("weights", "fp32", {1, frames});
        // The frame mapping is baked into the bundle as a constant index table. Bank frame 500
        // takes weight 500 * 589 / 998 = 295 and the last, 997, takes 588, so the indices stay
        // within the 589 weights.
        std::vector<std::int64_t> index;
        for (std::int64_t t = 0; t < bankFrames; ++t)
            index.push_back(weightFrame(t));
        const auto spread = mil.op("gather",
                                   {{"x", "weights"},
                                    {"indices", mil.constant("int32", {bankFrames}, {index.begin(), index.end()})},
                                    {"axis", mil.integer(1)}},
                                   "fp32", {1, bankFrames});
        const auto features = mil.op("reshape", {{"x", "fbank_features"}, {"shape", mil.integers({bins, bankFrames})}},
                                     "fp32", {bins, bankFrames});
        const auto column =
            mil.op("reshape", {{"x", spread}, {"shape", mil.integers({bankFrames, 1})}}, "fp32", {bankFrames, 1});
        // The product of [80, 998] and [998, 1] sums each bin over time, scaled by the frame
        // weights.
        const auto sum = mil.op("reshape",
                                {{"x", mil.op("matmul", {{"x", features}, {"y", column}}, "fp32", {bins, 1})},
                                 {"shape", mil.integers({1, bins})}},
                                "fp32", {1, bins});
        // The floor keeps an all-zero mask from dividing zero by zero: the mean becomes 0 / 0.001
        // = 0. embed() uses the same floor.
        const auto total = mil.op(
            "maximum",
            {{"x", mil.op("reduce_sum", {{"x", spread}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(true)}},
                          "fp32", {1, 1})},
             {"y", mil.real(1e-3)}},
            "fp32", {1, 1});
        const auto mean = mil.op("real_div", {{"x", sum}, {"y", total}}, "fp32", {1, bins});
        // The identity gives the dense layer's result the output name the contract asks for.
        mil.named("embedding", "identity", {{"x", embedding_.write(mil, mean, {1, width})}}, "fp32", {1, width});
        mil.returns({"embedding"});
        mil.write(folder, std::string(names::embedding));
    }
    {
        MilWriter mil;
        mil.input("embedding", "fp32", {flexible, width});
        mil.named("rho", "identity", {{"x", plda_.write(mil, "embedding", {flexible, rhoWidth})}}, "fp32",
                  {flexible, rhoWidth});
        mil.returns({"rho"});
        mil.write(folder, std::string(names::pldaRho));
    }
    // The file holds the same psi_ values that the constructor drew, so every write from one
    // object gives the same parameters.
    platform::files::writeAtomically(folder / names::pldaParameters, diarization::pldaParametersJson(psi_));
}

// Gives the bank time-major, 998 rows of 80 bins. The re-centring is not part of the written FBank
// bundle, whose graph ends at the dense layer; here it follows the network as a separate step.
Matrix OfflineDiarizerMilNetworks::filterBank(const std::vector<double>& audio) const {
    auto bank = bins_.apply(bankFrames_.apply(audio));
    // re-centred on the frames that carry signal, when a window ends in digital silence
    const auto silent = silentFrames(audio);
    const auto voiced = std::count(silent.begin(), silent.end(), false);
    // Without a voiced frame there is no mean to take and the division below would be by zero;
    // with all frames voiced the bank is left as the network gave it.
    if (voiced == 0 || voiced == bankFrames) return bank;
    for (std::int64_t b = 0; b < bins; ++b) {
        double mean = 0;
        for (std::int64_t t = 0; t < bankFrames; ++t) {
            if (!silent[static_cast<std::size_t>(t)]) mean += bank[static_cast<std::size_t>(t * bins + b)];
        }
        mean /= static_cast<double>(voiced);
        // The mean comes from the voiced frames alone but is taken off the silent ones too, so all
        // rows keep the same offset.
        for (std::int64_t t = 0; t < bankFrames; ++t)
            bank[static_cast<std::size_t>(t * bins + b)] -= mean;
    }
    return bank;
}

// Expects 589 weights, one per segmentation frame, and a time-major bank. Each bank frame looks up
// its weight through weightFrame(), as the gather in the Embedding bundle does.
std::vector<double> OfflineDiarizerMilNetworks::embed(const Matrix& bank, const std::vector<double>& weights) const {
    std::vector<double> mean(static_cast<std::size_t>(bins), 0.0);
    double total = 0;
    for (std::int64_t t = 0; t < bankFrames; ++t) {
        const auto w = weights[static_cast<std::size_t>(weightFrame(t))];
        total += w;
        for (std::int64_t b = 0; b < bins; ++b)
            mean[static_cast<std::size_t>(b)] += w * bank[static_cast<std::size_t>(t * bins + b)];
    }
    for (auto& v : mean)
        v /= std::max(total, 1e-3);
    return embedding_.apply(mean);
}

// The smallest margin starts at infinity so that any window lowers it; empty audio runs no window
// and leaves it there.
OfflineDiarizerMilNetworks::Prepared OfflineDiarizerMilNetworks::prepare(const std::vector<float>& samples) const {
    Prepared prepared{{}, {}, std::numeric_limits<double>::infinity()};
    const auto total = static_cast<std::int64_t>(samples.size());
    // A window starts every 32000 samples as long as its start lies inside the audio, so 200000
    // samples give seven windows, and the last, from 192000, holds 8000 samples followed by zeros.
    for (std::int64_t start = 0, chunk = 0; start < total; start += step, ++chunk) {
        std::vector<double> audio(static_cast<std::size_t>(window), 0.0);
        std::copy(samples.begin() + start, samples.begin() + std::min(total, start + window), audio.begin());
        const auto& scores = prepared.logProbabilities.emplace_back(segmentation_.apply(audio));
        const auto decisions = mil::argmaxRows(scores, Segmentation::classes);
        prepared.smallestMargin = std::min(prepared.smallestMargin, decisions.smallestMargin);
        const auto bank = filterBank(audio);
        for (std::int64_t s = 0; s < 3; ++s) {
            std::vector<double> clean(static_cast<std::size_t>(frames));
            for (std::size_t f = 0; f < clean.size(); ++f) {
                const auto& active = Segmentation::speakers[static_cast<std::size_t>(decisions.indices[f])];
                // A frame with two or more speakers counts for none of them, so an embedding is
                // pooled from single-speaker frames. If speakers 0 and 1 talk together, the frame
                // is 0 in all three masks.
                clean[f] = active[0] + active[1] + active[2] >= 2 ? 0 : active[static_cast<std::size_t>(s)];
            }
            const auto activity = std::accumulate(clean.begin(), clean.end(), 0.0);
            // A fifth of 589 frames is 117.8, so 118 clean frames pass and 117 do not. The
            // 59-frame minimum lies below that and would decide only if the fraction fell to about
            // a tenth. A skipped speaker leaves a gap, since chunk and speaker numbers are not
            // renumbered.
            if (activity < 0.2 * frames || activity < minimumFrames) continue;
            const auto first = std::find(clean.begin(), clean.end(), 1.0) - clean.begin();
            // Searching from the back gives the last active frame itself, not one past it: a mask
            // set from 10 to 200 gives first 10 and last 200. The activity check above ensures
            // there is a frame to find.
            const auto last = clean.rend() - std::find(clean.rbegin(), clean.rend(), 1.0) - 1;
            auto embedding = embed(bank, clean);
            // The rho must be computed before the embedding is moved into the result on the next
            // line.
            auto rho = plda_.apply(embedding);
            prepared.embeddings.push_back({chunk, s, first, last, std::move(embedding), std::move(rho)});
        }
    }
    return prepared;
}

} // namespace testsupport::offlinediarization
