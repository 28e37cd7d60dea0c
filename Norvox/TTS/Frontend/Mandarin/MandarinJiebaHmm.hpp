#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// Cuts a run of Chinese characters into words by Viterbi decoding of the four word-position
// states over the segmentation tables: one pass forward (an emission row per character, two
// predecessors per state) and one back. Ties keep the predecessor tried first; the run ends in
// E when its E and S scores are equal. A pure function over an immutable value; any thread.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables);

    // The words of `text` (characters are grapheme clusters), in order; joined they give `text`.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const { return tables_; }

private:
    MandarinJiebaHmmTables::Row emission(const std::string& character) const;

    MandarinJiebaHmmTables tables_;
};

} // namespace norvox
