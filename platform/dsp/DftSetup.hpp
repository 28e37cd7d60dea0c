#pragma once

#include <cstddef>
#include <memory>

namespace platform::dsp {

// A prepared complex forward DFT of one length, in single precision and without scaling:
// X[k] = sum over n of x[n] * exp(-2 pi i k n / N), real and imaginary parts in separate arrays.
// Backed by an FFTW plan, which is exact for every length. Planning is serialised process-wide
// (the FFTW planner is not thread-safe); execute() may run on several threads at once, each
// with its own arrays.
class DftSetup {
public:
    // None for a length of 0 or when FFTW cannot plan one.
    static std::unique_ptr<DftSetup> make(std::size_t length);
    ~DftSetup();
    DftSetup(const DftSetup&) = delete;
    DftSetup& operator=(const DftSetup&) = delete;

    std::size_t length() const { return length_; }
    // All four arrays hold length() floats; inputs are not changed. Outputs must not overlap
    // the inputs.
    void execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const;

private:
    struct Plan;
    DftSetup(std::size_t length, std::unique_ptr<Plan> plan);
    std::size_t length_;
    std::unique_ptr<Plan> plan_;
};

} // namespace platform::dsp
