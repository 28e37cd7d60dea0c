#include "Norvox/Foundation/RankedPairMerge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

using norvox::RankedPairMerge;
using Order = RankedPairMerge::Order;
using Symbols = std::vector<std::string>;
using Rules = std::map<std::pair<std::string, std::string>, std::int64_t>;

namespace {

RankedPairMerge::RankOf ranksOf(const Rules& rules) {
    return [&rules](const std::string& left, const std::string& right) -> std::optional<std::int64_t> {
        const auto it = rules.find({left, right});
        if (it == rules.end()) return std::nullopt;
        return it->second;
    };
}

// The plain loop: every step looks at every pair and takes the lowest rank, the leftmost of
// equal ranks; oneAtATime joins that place, everyPlace every place of that pair in one scan.
Symbols reference(Symbols symbols, const Rules& rules, Order order) {
    for (;;) {
        auto best = std::numeric_limits<std::int64_t>::max();
        std::size_t at = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = rules.find({symbols[i], symbols[i + 1]});
            if (it != rules.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        if (at == symbols.size()) return symbols;
        if (order == Order::oneAtATime) {
            symbols[at] += symbols[at + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
            continue;
        }
        const auto left = symbols[at], right = symbols[at + 1];
        Symbols joined;
        for (std::size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                joined.push_back(symbols[i] + symbols[i + 1]);
                i += 2;
            } else {
                joined.push_back(symbols[i++]);
            }
        }
        symbols = std::move(joined);
    }
}

Symbols letters(const std::string& text) {
    Symbols symbols;
    for (const char c : text)
        symbols.emplace_back(1, c);
    return symbols;
}

} // namespace

// Cases where the orders part ways or overlapping places decide the result.
TEST(RankedPairMergeTest, EachOrderJoinsWhatItsStepsJoin) {
    struct Case {
        std::string text;
        Rules rules;
        Order order;
        Symbols expected;
    };
    const Case cases[] = {
        // A join makes a pair ranked before the one being joined everywhere.
        {"ababab", {{{"a", "b"}, 1}, {{"ab", "a"}, 0}}, Order::oneAtATime, {"aba", "b", "ab"}},
        {"ababab", {{{"a", "b"}, 1}, {{"ab", "a"}, 0}}, Order::everyPlace, {"ab", "ab", "ab"}},
        // Overlapping places of one pair: the leftmost goes first.
        {"aaa", {{{"a", "a"}, 0}}, Order::oneAtATime, {"aa", "a"}},
        {"aaaa", {{{"a", "a"}, 0}}, Order::everyPlace, {"aa", "aa"}},
        {"aaaa", {{{"a", "a"}, 0}, {{"aa", "aa"}, 1}}, Order::oneAtATime, {"aaaa"}},
        // Two rules of one rank: the leftmost names the pair.
        {"cdab", {{{"a", "b"}, 0}, {{"c", "d"}, 0}}, Order::everyPlace, {"cd", "ab"}},
        {"", {{{"a", "b"}, 0}}, Order::oneAtATime, {}},
        {"x", {{{"a", "b"}, 0}}, Order::everyPlace, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.order == Order::oneAtATime ? " one at a time" : " every place"));
        EXPECT_EQ(RankedPairMerge::merge(letters(c.text), ranksOf(c.rules), c.order), c.expected);
        EXPECT_EQ(reference(letters(c.text), c.rules, c.order), c.expected);
    }
}

// Random words over a small alphabet with random rules, among them rules that only joins can
// reach and ranks that come out of the usual order: both orders agree with the plain loop.
TEST(RankedPairMergeTest, AgreesWithThePlainLoopOnRandomWordsAndRules) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter(0, 2), length(0, 40), ruleCount(1, 25), rank(0, 30);
    for (int trial = 0; trial < 400; ++trial) {
        std::string text;
        for (int i = length(random); i > 0; --i)
            text += static_cast<char>('a' + letter(random));
        // Rules between letters and pieces of the word, so that joins meet rules.
        Rules rules;
        for (int r = ruleCount(random); r > 0; --r) {
            const auto piece = [&] {
                if (text.empty()) return std::string("a");
                std::uniform_int_distribution<std::size_t> start(0, text.size() - 1);
                const auto from = start(random);
                return text.substr(from, std::uniform_int_distribution<std::size_t>(1, 3)(random));
            };
            rules.emplace(std::pair(piece(), piece()), rank(random));
        }
        for (const auto order : {Order::oneAtATime, Order::everyPlace}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << text);
            EXPECT_EQ(RankedPairMerge::merge(letters(text), ranksOf(rules), order),
                      reference(letters(text), rules, order));
        }
    }
}
