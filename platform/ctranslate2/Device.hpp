#pragma once

namespace platform::ctranslate2 {

// Where a translation model runs.
enum class Device { cpu };

// The numeric type the model's weights are computed in.
enum class ComputeType { int8 };

// How a maximum batch size is counted.
enum class BatchType { examples = 0, tokens = 1 };

} // namespace platform::ctranslate2
