/*
 * Rewrites a token list from left to right. At each position one function looks for a usable span,
 * and the outer loop writes either its answer or the single token and then continues after it.
 * Tokens covered by a rewrite are not searched again, and the rules see the original tokens, not
 * earlier answers.
 */
#include "Lextide/src/lib/SpanSearch.hpp"

#include "Lextide/src/lib/text.hpp"

#include <algorithm>

namespace lextide {
namespace {

struct Rewrite {
    std::size_t end; // one past the span's last token
    std::string text;
};

// The longest span from token `start` whose answer is usable.
std::optional<Rewrite> longestRewrite(const std::vector<Pretoken>& tokens, std::size_t start, std::size_t limit,
                                      const SpanRules& rules) {
    std::string text;
    for (auto end = std::min(start + limit, tokens.size()); end > start; --end) {
        // The first token's separator is left out, because searchSpans writes it in front of
        // whatever replaces the span.
        text = tokens[start].text;
        std::size_t words = 1;
        for (auto k = start + 1; k < end; ++k) {
            text += tokens[k].separator;
            text += tokens[k].text;
            words += tokens[k].separator.empty() ? 0 : 1;
        }
        auto answer = rules(Span{text, words});
        if (!answer) continue;
        const auto trimmed = trim(*answer);
        // An unchanged or blank answer counts as none, so the shorter spans still get their turn.
        // The answer is returned untrimmed.
        if (!trimmed.empty() && trimmed != text) return Rewrite{end, std::move(*answer)};
    }
    return std::nullopt;
}

} // namespace

std::string searchSpans(const std::vector<Pretoken>& tokens, std::size_t maxSpan, const SpanRules& rules) {
    const auto limit = std::max<std::size_t>(maxSpan, 1);
    std::string output;
    for (std::size_t i = 0; i < tokens.size();) {
        if (auto rewrite = longestRewrite(tokens, i, limit, rules)) {
            push_detokenized(output, tokens[i].separator, rewrite->text);
            i = rewrite->end;
        } else {
            push_detokenized(output, tokens[i].separator, tokens[i].text);
            ++i;
        }
    }
    return output;
}

} // namespace lextide
