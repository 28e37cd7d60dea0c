#pragma once

#include "tests/support/FakeModels.hpp"

#include <filesystem>
#include <string>

// A fake polyphone model, registered as the kind "g2pw.fake": inputs "input_ids",
// "attention_mask", "token_type_ids" [1, L] and "target_position" [1] (int32), output "logits"
// [1, labels] with 1 at label (id at the target + id after it) mod labels and 0 elsewhere. The
// "fail" variant throws from every prediction, the "noLogits" one answers under another name.
namespace testsupport::tts {

enum class G2pwFakeMode { pick, fail, noLogits };

// Registers the kind (once per process) and writes the bundle "g2pw.mlmodelc" into `folder`.
std::filesystem::path writeG2pwModel(const std::filesystem::path& folder, int labels,
                                     G2pwFakeMode mode = G2pwFakeMode::pick);

} // namespace testsupport::tts
