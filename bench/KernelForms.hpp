#pragma once

#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/accelerate/HalfConverter.hpp"
#include "platform/accelerate/Int8Gemm.hpp"
#include "platform/accelerate/PanelGemm.hpp"
#include "platform/accelerate/QuantizedGemm.hpp"
#include "platform/accelerate/WeightGemm.hpp"

#include <string>
#include <string_view>

// The kernel forms a bench ran with, for its lines' labels (header-only): which of them the
// processor and PARLIX_KERNEL_FORM let this process use.
namespace bench {

inline const char* formName(platform::accelerate::Int8Kernel kernel) {
    using platform::accelerate::Int8Kernel;
    return kernel == Int8Kernel::avx512Vnni ? "avx512vnni" : kernel == Int8Kernel::avx2 ? "avx2" : "portable";
}

inline const char* formName(platform::accelerate::QuantizedKernel kernel) {
    using platform::accelerate::QuantizedKernel;
    return kernel == QuantizedKernel::avx512 ? "avx512" : kernel == QuantizedKernel::avx2 ? "avx2" : "portable";
}

inline const char* formName(platform::accelerate::PanelKernel kernel) {
    using platform::accelerate::PanelKernel;
    return kernel == PanelKernel::avx512 ? "avx512" : kernel == PanelKernel::avx2 ? "avx2" : "portable";
}

// The activation maps' form without its suffix ("avx2Form" is "avx2").
inline std::string activationForm() {
    std::string_view name = platform::accelerate::ActivationMaps::fastest().name;
    if (name.ends_with("Form")) name.remove_suffix(4);
    return std::string(name);
}

// Every form the accelerate library's kernels use in this process, for a label:
// "int8 avx2, fp16 avx2, panel portable, quantized avx2, maps avx2, halves f16c".
inline std::string accelerateForms() {
    namespace acc = platform::accelerate;
    return std::string("int8 ") + formName(acc::bestInt8Kernel()) + ", fp16 " +
           (acc::weightGemmIsFast() ? "avx2" : "portable") + ", panel " + formName(acc::bestPanelKernel()) +
           ", quantized " + formName(acc::bestQuantizedKernel()) + ", maps " + activationForm() + ", halves " +
           acc::HalfConverter::fastest().name;
}

} // namespace bench
