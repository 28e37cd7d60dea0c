/*
 * Plans where the chunks of a long recording start and how long they are, in frames of 1280
 * samples. chunkLayout derives chunk length, stride, context and warm-up from the model window.
 * The starts then come either from a plain grid or from silenceAlignedChunkStarts, which moves
 * grid points to quiet spots nearby, judged by the mean square of the samples around them. The
 * energy helpers read the sample source on each call and keep nothing between calls, and
 * speechEndSamples uses them to find where trailing silence begins.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvox {
namespace {

constexpr std::int64_t modelWindowSamples = 240000;
constexpr std::int64_t melHopSlack = 160;
constexpr std::int64_t frameSamples = 1280;
// The latest allowed start leaves six frames in common with the previous chunk, so that the merge
// has an overlap to work with.
constexpr std::int64_t seamMargin = 6 * frameSamples;
constexpr std::int64_t wideSearchFrames = 50;
constexpr std::int64_t narrowSearchFrames = 6;
// The acceptances and loudBoundary are fractions of a median mean square, whereas the limits named
// Rms are compared after a square root.
constexpr float wideAcceptance = 0.05f;
constexpr float narrowAcceptance = 0.35f;
constexpr float loudBoundary = 0.8f;
constexpr std::int64_t warmupProbeSamples = 3200;
constexpr std::int64_t warmupProbeFrame = 320;
constexpr float warmupProbeRms = 0.003f;
constexpr float speechEndRms = 0.0005f;

std::int64_t floorToFrame(std::int64_t samples) { return samples / frameSamples * frameSamples; }

bool isV3FamilyVersion(std::optional<AsrModelVersion> version) { return version && isV3Family(*version); }

void requirePositiveStride(std::int64_t strideSamples) {
    if (strideSamples < 1) throw std::invalid_argument("Chunk stride must be at least one sample");
}

// The best (first strictly lowest) of the examined candidates and the upper median of their energies.
struct CandidateSearch {
    std::optional<std::int64_t> best;
    float bestEnergy = 0;
    std::vector<float> energies;

    void examine(std::int64_t boundary, float energy) {
        if (!best || energy < bestEnergy) {
            best = boundary;
            bestEnergy = energy;
        }
        energies.push_back(energy);
    }
    // Needs at least one examined candidate. It sorts in place, which does not affect best;
    // energies 0.1, 0.2, 0.3 and 0.4 give 0.3.
    float median() {
        std::sort(energies.begin(), energies.end());
        return energies[energies.size() / 2];
    }
};

} // namespace

ChunkProcessor::Layout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                   std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples_ : 0;
    // Without context 239840 samples are left, cut to 187 frames or 239360 samples. The lower
    // bound of one frame applies when the context takes up the window.
    const std::int64_t chunk = floorToFrame(std::max(modelWindowSamples - context - melHopSlack, frameSamples));
    // Warm-up is given only without mel context, so a layout never has both.
    const std::int64_t warmup =
        !melChunkContext && isV3FamilyVersion(modelVersion) ? noMelWarmupPrefixFrames_ * frameSamples : 0;
    return Layout{chunk, strideSamples(chunk), context, warmup};
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    // The overlap is at most half a chunk and a whole number of frames: 1.5 seconds are 24000
    // samples, cut to 18 frames or 23040, so a chunk of 239360 gets a stride of 216320.
    auto overlap = static_cast<std::int64_t>(overlapSeconds_ * 16000.0);
    overlap = std::min(chunkSamples / 2, overlap) / frameSamples * frameSamples;
    return floorToFrame(std::max(chunkSamples - overlap, frameSamples));
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    requirePositiveStride(strideSamples);
    // The chunk at 0 is present even for empty audio, so a caller can take the first start without
    // a check.
    std::vector<ChunkStartDecision> starts{{0, false}};
    for (std::int64_t start = strideSamples; start < totalSamples_; start += strideSamples)
        starts.push_back({start, false});
    return starts;
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                          std::int64_t strideSamples,
                                                                          bool canUseWarmupPrefix) const {
    requirePositiveStride(strideSamples);
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (totalSamples_ <= strideSamples) return starts;
    const std::int64_t lastFrame = (totalSamples_ - 1) / frameSamples;
    std::int64_t previous = 0;
    // The nominal grid advances by the stride whatever start was chosen, so shifts towards quiet
    // spots do not add up.
    for (std::int64_t nominal = strideSamples; nominal < totalSamples_; nominal += strideSamples) {
        const std::int64_t latest = previous + chunkSamples - seamMargin;
        const std::int64_t gridFrame = nominal / frameSamples;
        // The grid point, moved to at least one frame after the previous start; latest has the
        // last word so that the chunks still overlap.
        const std::int64_t fallback = std::min(latest, std::max(previous + frameSamples, gridFrame * frameSamples));
        const auto search = [&](std::int64_t radius) {
            CandidateSearch candidates;
            const std::int64_t last = std::min(gridFrame + radius, lastFrame);
            for (std::int64_t frame = std::max(gridFrame - radius, std::int64_t{1}); frame <= last; ++frame) {
                const std::int64_t boundary = frame * frameSamples;
                if (boundary <= previous || boundary > latest) continue;
                candidates.examine(boundary, boundaryEnergyScore(boundary, frameSamples));
            }
            return candidates;
        };

        std::int64_t start = fallback;
        bool warmup = false;
        auto wide = search(wideSearchFrames);
        const float wideMedian = wide.best ? wide.median() : 0;
        // A spot far from the grid must be very quiet, at most 5% of the median energy. In digital
        // silence both values are 0 and the earliest candidate is taken.
        if (wide.best && wide.bestEnergy <= wideAcceptance * wideMedian) {
            start = *wide.best;
            warmup = canUseWarmupPrefix && shouldUseWarmupPrefix(start);
            const std::int64_t probe = start + chunkSamples - seamMargin;
            // Only a start with warm-up can be given up, so a call without canUseWarmupPrefix
            // keeps each boundary the wide search accepts. The probe is the latest start the
            // following chunk could have.
            if (wideMedian > 0 && warmup && start < fallback && probe < totalSamples_) {
                // A quiet boundary whose seams on both sides are loud is given up for the grid.
                const float threshold = loudBoundary * wideMedian;
                if (boundaryEnergyScore(fallback, frameSamples) > threshold &&
                    boundaryEnergyScore(probe, frameSamples) > threshold) {
                    start = fallback;
                    warmup = false;
                }
            }
        } else {
            // Close to the grid a less quiet spot will do, up to 35% of the median; failing that,
            // the grid point stays.
            auto narrow = search(narrowSearchFrames);
            if (narrow.best && narrow.bestEnergy <= narrowAcceptance * narrow.median()) start = *narrow.best;
        }
        // The fallback can land on or before the previous start only when a chunk is no longer
        // than the six-frame margin; the stride then moves it on.
        if (start <= previous) start = std::min(previous + strideSamples, totalSamples_);
        starts.push_back({start, warmup});
        previous = start;
    }
    return starts;
}

// Checks the first 3200 samples in blocks of 320 and asks for warm-up as soon as one block reaches
// the RMS limit, that is, when sound begins soon after the cut. Running past the end of the audio
// also counts as yes.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t start) const {
    for (std::int64_t offset = 0; offset < warmupProbeSamples; offset += warmupProbeFrame) {
        const std::int64_t position = start + offset;
        if (position >= totalSamples_) return true;
        const std::int64_t length = std::min(warmupProbeFrame, totalSamples_ - position);
        if (std::sqrt(meanSquare(position, position + length)) >= warmupProbeRms) return true;
    }
    return false;
}

// Taking the mean instead of the sum keeps scores comparable where the range is clipped at either
// end of the audio.
float ChunkProcessor::boundaryEnergyScore(std::int64_t centre, std::int64_t halfWindowSamples) const {
    return meanSquare(std::max(centre - halfWindowSamples, std::int64_t{0}),
                      std::min(centre + halfWindowSamples, totalSamples_));
}

float ChunkProcessor::meanSquare(std::int64_t start, std::int64_t end) const {
    if (end <= start) return 0;
    std::vector<float> samples(static_cast<std::size_t>(end - start), 0.0f);
    sampleSource_->copySamples(samples.data(), start, end - start);
    float sum = 0;
    for (const float sample : samples)
        sum += sample * sample;
    return sum / static_cast<float>(samples.size());
}

// Steps back from the end in blocks of 1280 samples and returns the end of the first block that
// reaches the RMS limit. The blocks count from the end, so the result need not lie on a frame
// boundary. If everything is quiet, the full length is returned and the audio still gets decoded.
std::int64_t ChunkProcessor::speechEndSamples() const {
    for (std::int64_t end = totalSamples_; end > 0; end = std::max(std::int64_t{0}, end - frameSamples)) {
        const std::int64_t start = std::max(std::int64_t{0}, end - frameSamples);
        if (std::sqrt(meanSquare(start, end)) >= speechEndRms) return end;
    }
    return totalSamples_;
}

} // namespace norvox
