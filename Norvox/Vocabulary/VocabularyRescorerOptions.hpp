#pragma once

#include "Norvox/Vocabulary/BKTree.hpp"

#include <optional>

namespace norvox {

// How a rescorer searches and reports, beyond its configuration. VocabularyRescorer::create
// takes the defaults; other values are for callers that build a rescorer themselves.
struct VocabularyRescorerOptions {
    bool debugMode = false;       // write the passes' diagnostic lines (debug level)
    bool useBKTree = false;       // the word-centric pass (true) instead of the term-centric one
    std::optional<BKTree> bkTree; // searched by the word-centric pass; none: a scan of all terms
    int bkTreeMaxDistance = 3;    // largest edit distance of a tree look-up
};

} // namespace norvox
