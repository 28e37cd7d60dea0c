/*
 * Finds a keyword in CTC log-probabilities with a best-path (Viterbi) pass. The keyword is first
 * spread into symbols with a blank around each token. fillDPTable then walks the frames over those
 * symbols, carrying a score, a start frame and an end frame per path, and folds the result into
 * one column per keyword token. ctcWordSpotMultiple reads the last column, divides by the
 * non-wildcard count and picks peaks, which it can merge when their frame ranges meet.
 */
#include "Norvox/Vocabulary/CtcDPAlgorithm.hpp"

#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

// Finite rather than −infinity, so it can be compared and divided like a normal score. Half of it
// serves as the cutoff: a path that took in one impossible emission, or a −infinity from the
// frames, falls below the cutoff and is dropped on the next frame.
constexpr float impossible = -std::numeric_limits<float>::max();
constexpr float unreachable = impossible / 2;

enum class SymbolKind { token, blank, wildcard };

// The id is read for the token kind alone; blanks and wildcards leave it at 0.
struct Symbol {
    SymbolKind kind;
    int id = 0;
};

// blank, k1, blank, k2, ..., blank, kN, blank.
std::vector<Symbol> expandedSequence(const std::vector<int>& keyword) {
    // N ids give 2N + 1 symbols: the m-th token, counted from 1, sits at index 2m − 1 and the
    // blank after it at 2m. fillDPTable relies on this layout when it folds symbols back into
    // columns.
    std::vector<Symbol> symbols{{SymbolKind::blank}};
    for (int id : keyword) {
        symbols.push_back(id == ContextBiasingConstants::wildcardTokenId ? Symbol{SymbolKind::wildcard}
                                                                         : Symbol{SymbolKind::token, id});
        symbols.push_back({SymbolKind::blank});
    }
    return symbols;
}

// An id outside the row is treated by kind: a token becomes impossible, while a blank costs
// nothing, so a row without a blank entry still lets paths through.
float emission(const Symbol& symbol, const std::vector<float>& row, int blankId) {
    const auto inRow = [&](int id) { return id >= 0 && static_cast<std::size_t>(id) < row.size(); };
    switch (symbol.kind) {
    case SymbolKind::token: return inRow(symbol.id) ? row[static_cast<std::size_t>(symbol.id)] : impossible;
    case SymbolKind::blank: return inRow(blankId) ? row[static_cast<std::size_t>(blankId)] : 0.0f;
    case SymbolKind::wildcard: return 0.0f;
    }
    return impossible;
}

// A skip over the blank between two keyword symbols: never onto a blank, never between two
// copies of one token (CTC needs a blank there) and never from one wildcard to another.
bool maySkip(const std::vector<Symbol>& symbols, std::size_t s) {
    // Symbol 1 needs no skip, as it is entered from symbol 0 directly. For the keyword {7, 9}
    // symbol 3 may follow symbol 1 at once; for {7, 7} it may not, and the path has to spend a
    // frame on the blank between them.
    if (s < 2) return false;
    const auto& here = symbols[s];
    const auto& before = symbols[s - 2];
    if (here.kind == SymbolKind::token) {
        return before.kind == SymbolKind::wildcard || (before.kind == SymbolKind::token && before.id != here.id);
    }
    return here.kind == SymbolKind::wildcard && before.kind != SymbolKind::wildcard;
}

} // namespace

CtcDPAlgorithm::Table CtcDPAlgorithm::fillDPTable(Frames logProbs, const std::vector<int>& keywordTokens, int blankId) {
    const auto frames = logProbs.size();
    const auto n = keywordTokens.size();
    Table table;
    table.rows = frames + 1;
    table.columns = n + 1;
    table.dp.assign(table.rows * table.columns, impossible);
    table.backtrack.assign(table.rows * table.columns, 0);
    table.lastMatch.assign(table.rows * table.columns, 0);
    for (std::size_t r = 0; r < table.rows; ++r)
        table.dp[r * table.columns] = 0.0f;
    if (n == 0) return table;

    const auto symbols = expandedSequence(keywordTokens);
    const auto width = symbols.size();
    std::vector<float> alpha(table.rows * width, impossible);
    std::vector<int> start(table.rows * width, 0);
    std::vector<int> last(table.rows * width, 0);
    // Symbol 0 scores 0 on each row and records that row as its start, so a match can begin at any
    // frame without paying for the frames before it. The loop below starts at symbol 1 and must
    // leave these cells alone. With token scores −3, −0.1, −4 for a one-token keyword, row 2
    // restarts from 0 instead of extending −3, giving score −0.1 over frames 1 ..< 2.
    for (std::size_t r = 0; r < table.rows; ++r) {
        alpha[r * width] = 0.0f;
        start[r * width] = static_cast<int>(r);
    }
    for (std::size_t r = 1; r < table.rows; ++r) {
        const auto& row = logProbs[r - 1];
        const auto previous = (r - 1) * width;
        const auto current = r * width;
        for (std::size_t s = 1; s < width; ++s) {
            // Three ways in: stay, advance by one, or skip a blank. The strict comparisons make a
            // tie favour staying, then the single step.
            auto chosen = s;
            auto best = alpha[previous + s];
            if (alpha[previous + s - 1] > best) {
                best = alpha[previous + s - 1];
                chosen = s - 1;
            }
            if (maySkip(symbols, s) && alpha[previous + s - 2] > best) {
                best = alpha[previous + s - 2];
                chosen = s - 2;
            }
            // Resetting to the constant keeps dead paths from drifting to −infinity as further
            // emissions are added.
            if (best <= unreachable) {
                alpha[current + s] = impossible;
                continue;
            }
            alpha[current + s] = emission(symbols[s], row, blankId) + best;
            start[current + s] = start[previous + chosen];
            // Row r has consumed frame r − 1, so r is one past it. Blanks pass the earlier end
            // along, so trailing blanks don't lengthen the match.
            last[current + s] = symbols[s].kind == SymbolKind::blank ? last[previous + chosen] : static_cast<int>(r);
        }
    }
    for (std::size_t r = 0; r < table.rows; ++r) {
        for (std::size_t m = 1; m <= n; ++m) {
            // A path that has matched m tokens rests either on the token or on the blank after it;
            // for m = 2 these are symbols 3 and 4. The better one fills the column, the token on a
            // tie.
            const auto onSymbol = r * width + 2 * m - 1;
            const auto cell = alpha[onSymbol + 1] > alpha[onSymbol] ? onSymbol + 1 : onSymbol;
            table.dp[r * table.columns + m] = alpha[cell];
            table.backtrack[r * table.columns + m] = start[cell];
            table.lastMatch[r * table.columns + m] = last[cell];
        }
    }
    return table;
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                          [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(Frames logProbs,
                                                                           const std::vector<int>& keywordTokens,
                                                                           float minScore, bool mergeOverlap,
                                                                           int blankId) {
    const auto n = keywordTokens.size();
    const auto frames = logProbs.size();
    // Each keyword id, wildcards included, takes at least one frame, so no complete match exists
    // before row n and the scans below start there.
    if (n == 0 || frames == 0 || frames < n) return {};
    const auto table = fillDPTable(logProbs, keywordTokens, blankId);
    const auto count = nonWildcardCount(keywordTokens);
    // A keyword of wildcards alone would otherwise divide by zero.
    const float normaliser = count == 0 ? 1.0f : static_cast<float>(count);
    const auto normalised = [&](std::size_t row) { return table.score(row, n) / normaliser; };
    const auto detectionAt = [&](std::size_t row) {
        return Detection{normalised(row), table.start(row, n), table.end(row, n)};
    };

    std::vector<Detection> detections;
    for (auto t = n; t <= frames; ++t) {
        const auto e = normalised(t);
        const auto previous = t > n ? normalised(t - 1) : impossible;
        const auto next = t < frames ? normalised(t + 1) : impossible;
        // The uneven comparisons report a plateau once, at its last row: for −2, −1, −1, −3 only
        // the second −1 qualifies. At either end of the range the absent neighbour counts as
        // impossible.
        if (previous <= e && next < e && e >= minScore) detections.push_back(detectionAt(t));
    }
    if (detections.empty()) {
        auto best = n;
        for (auto t = n + 1; t <= frames; ++t) {
            if (normalised(t) > normalised(best)) best = t;
        }
        if (normalised(best) >= minScore) detections.push_back(detectionAt(best));
    }
    if (!mergeOverlap) return detections;

    // With starts in order, a detection has to be compared with the last merged one only.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const auto& detection : detections) {
        if (merged.empty() || merged.back().endFrame < detection.startFrame) {
            merged.push_back(detection);
            continue;
        }
        auto& kept = merged.back();
        // Ends are exclusive, so 3 ..< 6 and 6 ..< 8 merge but 3 ..< 6 and 7 ..< 9 don't. Merging
        // 3 ..< 6 at −0.5 with 5 ..< 8 at −0.2 gives 5 ..< 8 at −0.2.
        if (detection.score > kept.score) {
            kept.score = detection.score;
            kept.startFrame = detection.startFrame;
        }
        kept.endFrame = std::max(kept.endFrame, detection.endFrame);
    }
    return merged;
}

} // namespace norvox
