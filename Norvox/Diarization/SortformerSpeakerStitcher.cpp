#include "Norvox/Diarization/SortformerSpeakerStitcher.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace norvox {

namespace {

// The exhaustive search: `working` runs through every permutation (working[g] is the window slot
// of global slot g) in the order of the swaps below, keeping the first with the highest score.
class PermutationSearch {
public:
    PermutationSearch(const std::vector<float>& scores, std::size_t n) : scores_(scores), n_(n), working_(n), best_(n) {
        std::iota(working_.begin(), working_.end(), std::size_t{0});
        best_ = working_;
    }

    const std::vector<std::size_t>& run() {
        permute(0);
        return best_;
    }

private:
    void permute(std::size_t depth) {
        if (depth == n_) {
            float score = 0;
            for (std::size_t g = 0; g < n_; ++g)
                score += scores_[g * n_ + working_[g]];
            if (score > bestScore_) {
                bestScore_ = score;
                best_ = working_;
            }
            return;
        }
        for (std::size_t i = 0; i < n_ - depth; ++i) {
            if (i > 0) std::swap(working_[depth], working_[depth + i]);
            permute(depth + 1);
            if (i > 0) std::swap(working_[depth], working_[depth + i]);
        }
    }

    const std::vector<float>& scores_;
    std::size_t n_;
    std::vector<std::size_t> working_, best_;
    float bestScore_ = std::numeric_limits<float>::lowest();
};

} // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window, std::int64_t frames,
                                                               std::int64_t numSpeakers) {
    std::vector<std::int64_t> identity(static_cast<std::size_t>(std::max<std::int64_t>(numSpeakers, 0)));
    std::iota(identity.begin(), identity.end(), std::int64_t{0});
    if (frames <= 0 || numSpeakers <= 0) return identity;
    const auto n = static_cast<std::size_t>(numSpeakers);
    const auto shared = static_cast<std::size_t>(frames);
    // Compared by division, so no product overflows.
    if (global.size() / n < shared || window.size() / n < shared) return identity;

    // scores[g × n + w]: the summed product of global slot g's and window slot w's activities.
    std::vector<float> scores(n * n, 0.0f);
    for (std::size_t f = 0; f < shared; ++f) {
        for (std::size_t g = 0; g < n; ++g) {
            const float a = global[f * n + g];
            if (a == 0.0f) continue;
            for (std::size_t w = 0; w < n; ++w)
                scores[g * n + w] += a * window[f * n + w];
        }
    }
    PermutationSearch search(scores, n);
    const auto& best = search.run();
    auto result = identity;
    for (std::size_t g = 0; g < n; ++g)
        result[best[g]] = static_cast<std::int64_t>(g);
    return result;
}

} // namespace norvox
