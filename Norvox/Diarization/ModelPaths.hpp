#pragma once

#include <filesystem>

namespace norvox {

// The two model locations of a chunked diarizer, for callers that keep their own model files.
// Nothing in the package reads it.
struct ModelPaths {
    std::filesystem::path segmentationPath; // the segmentation bundle
    std::filesystem::path embeddingPath;    // the embedding bundle

    friend bool operator==(const ModelPaths&, const ModelPaths&) = default;
};

} // namespace norvox
