#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>

namespace norvox {

// "vocab.json" of a model-set folder as an array of pieces or an object from decimal ids to
// pieces. A read failure passes through; any other content throws ASRError::processingFailed
// "Failed to parse vocab.json (expected array or dict)".
TokenVocabulary loadArrayOrObjectVocabulary(const std::filesystem::path& folder, platform::files::FileSystem& files);

} // namespace norvox
