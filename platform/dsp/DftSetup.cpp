#include "platform/dsp/DftSetup.hpp"

#include <fftw3.h>

#include <climits>
#include <mutex>
#include <vector>

namespace platform::dsp {
namespace {

std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

struct DftSetup::Plan {
    fftwf_plan plan = nullptr;
    ~Plan() {
        if (plan == nullptr) return;
        std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan);
    }
};

DftSetup::DftSetup(std::size_t length, std::unique_ptr<Plan> plan) : length_(length), plan_(std::move(plan)) {}

DftSetup::~DftSetup() = default;

std::unique_ptr<DftSetup> DftSetup::make(std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // The plan is made on scratch arrays and later run on the caller's arrays, so it must not
    // assume their alignment.
    std::vector<float> ri(length), ii(length), ro(length), io(length);
    fftwf_iodim dimension{static_cast<int>(length), 1, 1};
    auto plan = std::make_unique<Plan>();
    {
        std::lock_guard lock(plannerMutex());
        plan->plan = fftwf_plan_guru_split_dft(1, &dimension, 0, nullptr, ri.data(), ii.data(), ro.data(), io.data(),
                                               FFTW_ESTIMATE | FFTW_UNALIGNED);
    }
    if (plan->plan == nullptr) return nullptr;
    return std::unique_ptr<DftSetup>(new DftSetup(length, std::move(plan)));
}

void DftSetup::execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) const {
    // FFTW takes non-const input pointers but leaves out-of-place inputs unchanged.
    fftwf_execute_split_dft(plan_->plan, const_cast<float*>(realIn), const_cast<float*>(imagIn), realOut, imagOut);
}

} // namespace platform::dsp
