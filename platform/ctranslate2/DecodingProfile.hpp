#pragma once

#include <chrono>
#include <cstddef>

namespace platform::ctranslate2 {

// Wall time a translation spends in each of its parts, summed over its steps, for finding what
// bounds its speed. Filled only where a caller passes one in; nothing is timed otherwise.
struct DecodingProfile {
    double encoder = 0;          // seconds: the encoder pass and the cross-attention keys and values
    double selfAttention = 0;    // decoder steps: norm, fused projection, attention over the cache, output
    double crossAttention = 0;   // norm, query projection, attention over the source, output
    double feedForward = 0;      // norm and both linear layers
    double outputProjection = 0; // final norm and the vocabulary logits
    double search = 0;           // logits processing, log-softmax, best candidates, beam reordering
    std::size_t steps = 0;       // decoder steps taken

    // Adds the time from its construction to its end to `*slot`; does nothing for a null slot.
    class Timer {
    public:
        explicit Timer(double* slot) : slot_(slot) {
            if (slot_) start_ = std::chrono::steady_clock::now();
        }
        ~Timer() {
            if (slot_) *slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

    private:
        double* slot_;
        std::chrono::steady_clock::time_point start_;
    };

    // The slot of a part in a profile that may be null.
    static double* slot(DecodingProfile* profile, double DecodingProfile::*part) {
        return profile ? &(profile->*part) : nullptr;
    }
};

} // namespace platform::ctranslate2
