/*
 * Splits a run of characters into words with a hidden Markov model, using the Viterbi algorithm.
 * Each character is tagged as the begin, middle or end of a word or as a word by itself; segment
 * fills a score table from left to right, follows the stored predecessors back from the last
 * character, and cuts the text after each end or single tag. Scores are log probabilities, so they
 * are added and the largest wins.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmm.hpp"

#include "Norvox/TTS/Frontend/Mandarin/JiebaHmmState.hpp"
#include "platform/core/Unicode.hpp"

#include <limits>

namespace norvox {
namespace {

// Marks an impossible state. Adding a finite score leaves it unchanged, so a path through such a
// state cannot beat a possible one.
constexpr double negativeInfinity = -std::numeric_limits<double>::infinity();
constexpr auto B = static_cast<std::size_t>(rawValue(JiebaHmmState::begin));
constexpr auto M = static_cast<std::size_t>(rawValue(JiebaHmmState::middle));
constexpr auto E = static_cast<std::size_t>(rawValue(JiebaHmmState::end));
constexpr auto S = static_cast<std::size_t>(rawValue(JiebaHmmState::single));

// The states that may come directly before each state, in the order they are tried.
constexpr std::array<std::array<std::size_t, 2>, 4> allowedPredecessors{{{E, S}, {M, B}, {B, M}, {S, E}}};

} // namespace

MandarinJiebaHmm::MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

MandarinJiebaHmmTables::Row MandarinJiebaHmm::emission(const std::string& character) const {
    MandarinJiebaHmmTables::Row row;
    row.fill(MandarinJiebaHmmTables::unknownCharLogProb);
    const auto& emit = tables_.emit();
    auto found = emit.find(character);
    // The NFC form is computed only when the character is not found as written; if both fail, all
    // four states get the same unknown score and the transitions decide.
    if (found == emit.end()) found = emit.find(platform::unicode::nfc(character));
    if (found == emit.end()) return row;
    // A row built from values may be short; its missing states count as unknown.
    for (std::size_t s = 0; s < row.size() && s < found->second.size(); ++s)
        row[s] = found->second[s];
    return row;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    auto characters = platform::unicode::graphemeClusters(text);
    const auto n = characters.size();
    if (n <= 1) return characters;
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    std::vector<MandarinJiebaHmmTables::Row> scores(n);
    std::vector<std::array<std::size_t, 4>> previous(n, {0, 0, 0, 0});
    for (auto& row : scores)
        row.fill(negativeInfinity);

    // A word cannot open with a middle or end tag, so those two states keep negative infinity for
    // the first character.
    const auto first = emission(characters[0]);
    for (const auto s : {B, S})
        scores[0][s] = start[s] + first[s];
    previous[0] = {B, M, E, S};
    for (std::size_t t = 1; t < n; ++t) {
        const auto row = emission(characters[t]);
        for (std::size_t s = 0; s < 4; ++s) {
            // Starts from an allowed predecessor, so that even if both candidates are impossible
            // the way back follows a permitted transition. On a tie the one listed first stays.
            auto best = allowedPredecessors[s][0];
            auto bestScore = negativeInfinity;
            for (const auto p : allowedPredecessors[s]) {
                const auto candidate = row[s] + (scores[t - 1][p] + trans[p][s]);
                if (candidate > bestScore) {
                    best = p;
                    bestScore = candidate;
                }
            }
            scores[t][s] = bestScore;
            previous[t][s] = best;
        }
    }

    std::vector<std::size_t> tags(n);
    // The last character must close a word, so only these two states compete, and a tie goes to
    // the end tag. This also ensures that the loop below leaves no characters over.
    tags[n - 1] = scores[n - 1][E] >= scores[n - 1][S] ? E : S;
    for (auto t = n - 1; t > 0; --t)
        tags[t - 1] = previous[t][tags[t]];

    std::vector<std::string> words;
    std::size_t next = 0;
    for (std::size_t t = 0; t < n; ++t) {
        if (tags[t] != E && tags[t] != S) continue;
        std::string word;
        // An end tag takes everything since the last cut, a single tag just its own character. The
        // tags B, E, S on three characters give two words: characters 0 to 1, then character 2.
        for (auto i = tags[t] == E ? next : t; i <= t; ++i)
            word += characters[i];
        words.push_back(std::move(word));
        next = t + 1;
    }
    return words;
}

} // namespace norvox
