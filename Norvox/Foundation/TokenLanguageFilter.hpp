#pragma once

#include "Norvox/Foundation/Script.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// Keeps a recogniser from emitting a token written in another alphabet: of the decoder's top-K
// candidates it picks the most likely one whose text fits the requested script. Stateless;
// safe on any thread.
struct TokenLanguageFilter {
    struct Choice {
        int tokenId;
        float probability; // softmax of its logit over the whole top-K list given
        friend bool operator==(const Choice&, const Choice&) = default;
    };

    // True when every scalar of `text` lies in the script's allowed set (true for the empty
    // text). ASCII digits, blanks and punctuation fit every script, ASCII letters only Latin,
    // control characters and invalid UTF-8 none.
    static bool matches(std::string_view text, Script script);

    // The best candidate whose piece (with its word-boundary marks U+2581 removed) fits
    // `preferredScript`; ids missing from the vocabulary are skipped, a piece of marks only
    // always fits. Only the first min(ids, logits) candidates count. None when none fits.
    static std::optional<Choice> filterTopK(const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
                                            const std::unordered_map<int, std::string>& vocabulary,
                                            Script preferredScript);
};

} // namespace norvox
