#pragma once

#include <vector>

namespace norvox {

// Settings of the greedy TDT decoder. A plain value; its default is built once and shared.
struct TdtConfig {
    bool includeTokenDuration = true;             // carried for other consumers; decoding does not read it
    int maxSymbolsPerStep = 10;                   // tokens per frame before the search is forced on; tail-pass budget
    std::vector<int> durationBins{0, 1, 2, 3, 4}; // duration-bin index to frame advance
    int blankId = 8192;                           // id of the blank token (a bundle's own blank id replaces it)
    int boundarySearchFrames = 20;                // start positions the bounded duplicate search tries
    int maxTokensPerChunk = 150;                  // decided tokens one window's main loop records
    int consecutiveBlankLimit = 5;                // blanks in a row that end the last window's tail pass

    static const TdtConfig& defaultValue();

    friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

} // namespace norvox
