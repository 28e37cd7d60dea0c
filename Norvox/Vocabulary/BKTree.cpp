/*
 * Keeps the terms in a flat vector of nodes linked by index and searches it with an explicit
 * stack. Each child hangs under its exact edit distance from the parent, which lets a search skip
 * whole branches by the triangle inequality.
 */
#include "Norvox/Vocabulary/BKTree.hpp"

#include "Norvox/Vocabulary/StringUtils.hpp"
#include "platform/core/Unicode.hpp"

#include <cstdint>

namespace norvox {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) {
    // Inserting in input order gives the tree the bucket-by-bucket construction gives.
    std::vector<Node> nodes;
    nodes.reserve(terms.size());
    for (const auto& term : terms) {
        Node node{term, term.textLowercased(), StringUtils::characters(term.textLowercased()), {}};
        if (!nodes.empty()) {
            std::size_t at = 0;
            for (;;) {
                const int distance = StringUtils::levenshteinDistance(node.characters, nodes[at].characters);
                // A distance already taken means descending to that child and measuring again; a
                // duplicate text goes down the edge with key 0.
                const auto child = nodes[at].children.find(distance);
                if (child == nodes[at].children.end()) {
                    // The current size is the index that push_back gives the new node below.
                    nodes[at].children.emplace(distance, nodes.size());
                    break;
                }
                at = child->second;
            }
        }
        nodes.push_back(std::move(node));
    }
    nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_->empty()) return results;
    const auto characters = StringUtils::characters(platform::unicode::lowercased(query));
    // Held in 64 bits so that d + radius cannot overflow for the largest maxDistance.
    const auto radius = static_cast<std::int64_t>(maxDistance);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const auto& node = (*nodes_)[stack.back()];
        stack.pop_back();
        const std::int64_t d = StringUtils::levenshteinDistance(characters, node.characters);
        if (d <= radius) results.push_back({node.term, node.normalizedText, static_cast<int>(d)});
        for (const auto& [key, child] : node.children) {
            // Terms below this edge lie exactly key away from the node, so one within radius of
            // the query needs a key from d - radius to d + radius. With d = 3 and radius 1, only
            // keys 2 to 4 are followed.
            if (std::max<std::int64_t>(0, d - radius) <= key && key <= d + radius) stack.push_back(child);
        }
    }
    return results;
}

} // namespace norvox
