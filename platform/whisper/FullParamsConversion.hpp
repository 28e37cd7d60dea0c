#pragma once

#include "platform/whisper/FullParams.hpp"
#include "platform/whisper/whisper.h"

namespace platform::whisper {

// Field-by-field copies between the C parameters and the C++ ones. The C language points
// at `language` (which must outlive the result) or is NULL when none is given.
FullParams toFullParams(const whisper_full_params& params);
whisper_full_params toCParams(const FullParams& params, const char* language);

} // namespace platform::whisper
