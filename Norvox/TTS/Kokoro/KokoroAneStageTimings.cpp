/*
 * Sums and adds up stage timings by looping over one table of member pointers, so both operations
 * cover the same fields.
 */
#include "Norvox/TTS/Kokoro/KokoroAneStageTimings.hpp"

#include <array>

namespace norvox {
namespace {

using Field = double KokoroAneStageTimings::*;
// A new timing field must be listed here too and the array size raised; otherwise totalMs and
// operator+= would skip it while the defaulted == still compared it.
constexpr std::array<Field, 10> fields{&KokoroAneStageTimings::albert,    &KokoroAneStageTimings::postAlbert,
                                       &KokoroAneStageTimings::alignment, &KokoroAneStageTimings::prosody,
                                       &KokoroAneStageTimings::noise,     &KokoroAneStageTimings::vocoder,
                                       &KokoroAneStageTimings::tail,      &KokoroAneStageTimings::nativeSource,
                                       &KokoroAneStageTimings::decoder,   &KokoroAneStageTimings::generator};

} // namespace

double KokoroAneStageTimings::totalMs() const {
    double total = 0;
    for (const auto field : fields)
        total += this->*field;
    return total;
}

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) {
    for (const auto field : fields)
        this->*field += other.*field;
    return *this;
}

} // namespace norvox
