#pragma once

#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// A term found by a BK-tree search: the term, the lower-cased text it is stored under and its
// edit distance from the query.
struct BKTreeSearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int distance = 0;
};

// A Burkhard-Keller tree over the lower-cased texts of vocabulary terms, with the character
// edit distance of StringUtils as its metric: finds the terms within a distance of a word
// without comparing the word with every term. An immutable value; copies share the nodes, and
// any number of threads may search at once. Building and searching use no recursion.
class BKTree {
public:
    using SearchResult = BKTreeSearchResult;

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every stored term within `maxDistance` of the lower-cased query, in the order the search
    // meets them; nothing for a negative distance.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;
    bool isEmpty() const { return nodes_->empty(); }
    // Terms the tree was built from, duplicates included.
    std::size_t count() const { return nodes_->size(); }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> characters; // of normalizedText
        std::map<int, std::size_t> children; // distance -> node index
    };

    std::shared_ptr<const std::vector<Node>> nodes_; // the root first
};

} // namespace norvox
