#pragma once

#include <optional>
#include <string_view>

namespace platform::accelerate {

// The instruction sets this process may use: what the processor offers (CPUID) and the system
// saves on a thread switch (XGETBV), less what the environment variable PARLIX_KERNEL_FORM
// holds back. Found once; every kernel set that picks its code at run time asks here, so the
// variable reaches every kernel at once. All false on processors other than x86-64.
struct ProcessorFeatures {
    bool avx = false;        // AVX with the 256-bit registers saved
    bool f16c = false;       // half-precision conversion (with AVX)
    bool fma = false;        // fused multiply-add (with AVX)
    bool avx2 = false;       // with AVX
    bool avx512 = false;     // F, DQ, BW and VL, with the mask and 512-bit registers saved
    bool avx512Vnni = false; // with AVX-512
    bool avx512Vbmi = false; // byte permutes, with AVX-512

    // The variable that limits the kernel forms: "avx2" keeps AVX, AVX2, FMA and F16C and drops
    // AVX-512, as on most desktop processors; "portable" keeps none, leaving the plain loops.
    static constexpr const char* limitVariable = "PARLIX_KERNEL_FORM";

    // What this process uses: the processor's features under the variable's limit, read once.
    // An unknown value is told in one line on standard error and limits nothing.
    static const ProcessorFeatures& detected();
    // What the processor offers, whatever the variable says.
    static const ProcessorFeatures& offered();

    // These features less those beyond `form` ("avx2", "portable"). No form, or an empty one,
    // limits nothing; neither does an unknown one, which is told in one line on standard error.
    ProcessorFeatures limitedTo(std::optional<std::string_view> form) const;

    bool operator==(const ProcessorFeatures&) const = default;
};

} // namespace platform::accelerate
