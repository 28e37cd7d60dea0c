#pragma once

#include "platform/accelerate/PanelGemm.hpp"

// The parts the panel product's kernel sets share. Private to its sources.
namespace platform::accelerate::panelkernels {

// Weight rows a packed block holds: the width of a kernel's tile. A panel is blocks of
// depth x width floats, block b holding weight rows [b * width, (b + 1) * width) (zeros past
// the panel's rows), depth by depth: block[p * width + j] = W[b * width + j][p].
constexpr int blockWidth(PanelKernel kernel) { return kernel == PanelKernel::avx512 ? 32 : 16; }

// The AVX2 and AVX-512 kernels, and the packing both use (AVX2 and F16C).
void packHalvesAvx2(const std::uint16_t* w, int ldw, PanelShape shape, int width, float* panel);
void packFloatsAvx2(const float* w, int ldw, PanelShape shape, int width, float* panel);
void multiplyAvx2(const PanelProduct& product);
void multiplyAvx512(const PanelProduct& product);

} // namespace platform::accelerate::panelkernels
