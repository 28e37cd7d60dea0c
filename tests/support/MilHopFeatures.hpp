#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::mil {

// The feature front end of the recognizers' test networks, as MIL and in plain loops: a window
// of `samples` samples, padded with one hop of zeros, cut into `hop`-sample frames (samples /
// hop + 1 of them), each projected on `bands` filters (a Dense of `range`) and taken as
// log(1 + y²); the frames from length / hop + 1 on are zero. Band-major, as the mel front ends
// give their features.
class HopFeatures {
public:
    HopFeatures(std::int64_t samples, std::int64_t hop, int bands, std::uint64_t seed, double range);

    std::int64_t frames() const { return samples_ / hop_ + 1; }
    int bands() const { return projection_.outputs(); }

    // The statements on `audio` fp32 [samples] and its valid sample count `length` (int32 [1]):
    // the features fp32 [1, bands, frames] under `featuresName`, and the valid frame count
    // (int32 [1]) under `lengthName`.
    void write(MilWriter& mil, const std::string& audio, const std::string& length, const std::string& featuresName,
               const std::string& lengthName) const;
    // The features of `audio` (at most `samples` values; the rest count as zeros), frames × bands
    // frame-major, with `validFrames` set to the valid frame count.
    Matrix apply(const std::vector<double>& audio, std::int64_t& validFrames) const;

private:
    std::int64_t samples_, hop_;
    Dense projection_;
};

} // namespace testsupport::mil
