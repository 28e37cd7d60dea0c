#pragma once

#include <cstdint>

namespace norvox {

// Random access to one sequence of mono Float32 samples. Implementations are immutable and may
// be read from several threads at once.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    // The number of samples the source holds.
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount − offset) samples from `offset` to destination[0 ...]; a
    // negative offset counts as 0; a non-positive count, an empty source or an offset at or past
    // the end copy nothing. The rest of the destination is left untouched. Never fails.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    // The copy rule above over `total` samples at `samples`.
    static void copyRange(const float* samples, std::int64_t total, float* destination, std::int64_t offset,
                          std::int64_t count);
};

} // namespace norvox
