#pragma once

#include "tests/support/MilPowersetSegmentation.hpp"

#include <filesystem>
#include <string>
#include <vector>

// The chunked diarizer's two models as ML Program bundles with the hub's file names and the
// real contracts, and the same networks in plain double loops:
//   pyannote_segmentation  audio fp32 [1, 1, 160000] -> segments fp32 [1, 589, 7]
//                          (PowersetSegmentation)
//   wespeaker_v2           waveform fp32 [3, 160000], mask fp32 [3, 589] -> embedding fp32
//                          [3, 256]: frame energies of their own, their mask-weighted mean and a
//                          dense layer
namespace testsupport::diarization {

class DiarizerMilNetworks {
public:
    DiarizerMilNetworks();

    // Writes both bundles into `folder`.
    void write(const std::filesystem::path& folder) const;

    // A segment as the chunked diarizer emits it, without its speaker.
    struct Turn {
        double start = 0, end = 0; // seconds
        std::vector<double> embedding;
    };
    struct Diarized {
        std::vector<Turn> turns;   // in the order of the result: chunk by chunk, by start
        double smallestMargin = 0; // between the winning and the runner-up class score, over all frames
    };
    // The turns of 16 kHz audio in 10 s chunks with the default configuration: runs of a slot's
    // frames of at least 1 s, for slots active in more than 10 frames whose embedding is usable.
    Diarized diarize(const std::vector<float>& samples) const;

private:
    mil::Matrix embed(const mil::Matrix& energies, const std::vector<double>& mask) const;

    mil::PowersetSegmentation segmentation_;
    mil::FrameEnergies embeddingFrames_;
    mil::Dense embedding_;
};

} // namespace testsupport::diarization
