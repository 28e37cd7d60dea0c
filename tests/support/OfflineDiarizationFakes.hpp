#pragma once

#include "tests/support/FakeModels.hpp"

#include <filesystem>

// Bundle writers for the whole-file diarizer's models.
//   PldaRho: the generic affine kind, "embedding" [n, 256] -> "rho" [n, 128], rho k = embedding k.
namespace testsupport::diarization {

struct PldaRhoSpec {
    bool refuseSingleRows = false; // the input accepts 2 ... 32 rows only, so the warm-up fails
    std::string kind = "affine";
};
// Writes folder/"PldaRho.mlmodelc"; gives its path.
std::filesystem::path writePldaRhoModel(const std::filesystem::path& folder, const PldaRhoSpec& spec = {});

} // namespace testsupport::diarization
