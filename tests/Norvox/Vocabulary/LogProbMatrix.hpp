#pragma once

#include "Norvox/Vocabulary/CtcLogProbs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace vocabtest {

// Infinity as a float: -inf is the log-probability of what cannot happen.
inline constexpr float inf = std::numeric_limits<float>::infinity();

// Hand-made CTC log-probabilities: `frames` rows over `columns` token ids, each frame silent
// (the blank at 0.9, every other id at `rest`, by default the remaining 0.1 spread evenly)
// until a token is heard there.
class LogProbMatrix {
public:
    LogProbMatrix(int frames, int columns, int blank)
        : LogProbMatrix(frames, columns, blank, std::log(0.1f / static_cast<float>(columns - 1))) {}
    LogProbMatrix(int frames, int columns, int blank, float rest) : blank_(blank), rest_(rest) {
        rows_.assign(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(columns), rest));
        for (auto& row : rows_)
            row[static_cast<std::size_t>(blank)] = std::log(0.9f);
    }

    // Frame `frame` hears `token` with probability p; the blank takes the rest but a sliver, every
    // other id at most 1e-4.
    LogProbMatrix& hear(int frame, int token, float p = 0.9f) {
        auto& row = rows_[static_cast<std::size_t>(frame)];
        for (auto& value : row)
            value = std::min(rest_, std::log(1e-4f));
        row[static_cast<std::size_t>(token)] = std::log(p);
        row[static_cast<std::size_t>(blank_)] = std::log(std::max(1e-4f, 1.0f - p));
        return *this;
    }
    // Frames first, first + 1, ... hear the tokens in order.
    LogProbMatrix& hearRun(int first, const std::vector<int>& tokens, float p = 0.9f) {
        for (std::size_t i = 0; i < tokens.size(); ++i)
            hear(first + static_cast<int>(i), tokens[i], p);
        return *this;
    }
    // Sets one entry directly.
    LogProbMatrix& set(int frame, int token, float logProb) {
        rows_[static_cast<std::size_t>(frame)][static_cast<std::size_t>(token)] = logProb;
        return *this;
    }

    const norvox::CtcLogProbs& rows() const { return rows_; }
    operator const norvox::CtcLogProbs&() const { return rows_; }

private:
    int blank_;
    float rest_;
    norvox::CtcLogProbs rows_;
};

} // namespace vocabtest
