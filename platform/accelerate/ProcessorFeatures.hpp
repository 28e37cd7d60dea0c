#pragma once

namespace platform::accelerate {

// The instruction sets this process may use: what the processor offers (CPUID) and the system
// saves on a thread switch (XGETBV). Found once; every kernel set that picks its code at run
// time asks here. All false on processors other than x86-64.
struct ProcessorFeatures {
    bool avx = false;        // AVX with the 256-bit registers saved
    bool f16c = false;       // half-precision conversion (with AVX)
    bool fma = false;        // fused multiply-add (with AVX)
    bool avx2 = false;       // with AVX
    bool avx512 = false;     // F, DQ, BW and VL, with the mask and 512-bit registers saved
    bool avx512Vnni = false; // with AVX-512
    bool avx512Vbmi = false; // byte permutes, with AVX-512

    static const ProcessorFeatures& detected();
};

} // namespace platform::accelerate
