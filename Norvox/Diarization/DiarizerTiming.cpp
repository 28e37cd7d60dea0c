/*
 * Measures elapsed time on the steady clock, so wall clock changes cannot skew it; fractions are
 * kept.
 */
#include "Norvox/Diarization/DiarizerTiming.hpp"

namespace norvox {

double DiarizerTiming::secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double DiarizerTiming::millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace norvox
