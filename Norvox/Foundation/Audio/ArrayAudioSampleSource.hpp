/*
 * Serves a vector of samples through the AudioSampleSource interface: the vector is moved in at
 * construction and then only read, and copySamples() passes its data and size to copyRange
 * together with the requested range.
 */
#pragma once

#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"

#include <vector>

namespace norvox {

// Samples already in memory. An immutable value.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        copyRange(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::vector<float> samples_;
};

} // namespace norvox
