#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Rewrites a written ML Program bundle with its large weights compressed as converters compress
// them, for benchmarks of the compressed forms against the same program's dense weights.
namespace testsupport::mil {

enum class WeightCompression {
    int8PerChannel, // constexpr_blockwise_shift_scale: int8 codes, one scale a row
    int4Blocks32,   // constexpr_blockwise_shift_scale: int4 codes, one scale per 32 columns of a row
    palette4,       // constexpr_lut_to_dense: 4-bit indices, a 16-entry table a row
};

// Copies `bundle` to folder/<name>.mlmodelc with every weight matrix compressed: each const of a
// rank-2 fp16 or fp32 tensor in the weight file with at least `smallest` elements and rows of a
// multiple of 32, in functions of opset ios18. Scales and tables take the weight's own type.
// Gives the new bundle.
std::filesystem::path compressBundle(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                                     const std::string& name, WeightCompression compression,
                                     std::int64_t smallest = 4096);

} // namespace testsupport::mil
