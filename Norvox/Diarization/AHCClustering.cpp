/*
 * Groups embedding rows by building a merge tree and cutting it at a distance. Rows are scaled to
 * unit length and flattened, the centroid linkage fills one four-value record per merge, the cut
 * labels the subtrees that stay whole, and a last pass renumbers the labels. Inputs the linkage
 * cannot take are answered before it is called, and a failed linkage falls back to one cluster per
 * row.
 */
#include "Norvox/Diarization/AHCClustering.hpp"

#include "Norvox/Diarization/CentroidLinkage.h"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

namespace norvox {
namespace {

using Rows = std::vector<std::vector<double>>;

// Flattens the rows one after another, as the linkage reads them, so each must hold `dimension`
// values. A row {3, 4} has s = 25 and scale 0.2 and becomes {0.6, 0.8}.
std::vector<double> normalizeFeatures(const Rows& rows, std::size_t dimension) {
    std::vector<double> flat;
    flat.reserve(rows.size() * dimension);
    for (const auto& row : rows) {
        const double s = std::inner_product(row.begin(), row.end(), row.begin(), 0.0);
        // A zero row stays zero; NaN or infinite values leave NaN in the row, which the linkage
        // then reports.
        const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
        for (const double x : row)
            flat.push_back(x * scale);
    }
    return flat;
}

double clampDistanceThreshold(double threshold, const AppLogger& logger) {
    // NaN needs its own test: both comparisons below are false for it, so it would be returned
    // unchanged.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    if (threshold < 0 || threshold > 2) {
        logger.warning("Clustering threshold " + describeDouble(threshold) + " outside [0, 2]; clamping");
        return std::clamp(threshold, 0.0, 2.0);
    }
    return threshold;
}

// Cuts the tree top-down: a subtree whose root lies at or under the threshold stays whole, even
// when centroid linkage put a node inside it higher (an inversion).
std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t n,
                                                    double threshold) {
    if (n < 1) return {};
    if (n == 1) return {0};
    // Nodes 0 to n - 1 are the rows and node n + k is merge k, so the root is the last node: with
    // n = 3 there are 5 nodes and the root is 4.
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        left[n + k] = static_cast<std::int64_t>(linkage[k * 4]);
        right[n + k] = static_cast<std::int64_t>(linkage[k * 4 + 1]);
        height[n + k] = linkage[k * 4 + 2];
    }
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t nextLabel = 0;
    // Gives every row under root the same label, then advances the label once. The explicit stack
    // avoids recursion, since a tree that adds one row per merge is n - 1 levels deep.
    const auto labelSubtree = [&](std::int64_t root) {
        std::vector<std::int64_t> pending{root};
        while (!pending.empty()) {
            const std::int64_t node = pending.back();
            pending.pop_back();
            if (node < 0) continue;
            const auto u = static_cast<std::size_t>(node);
            if (u < n) {
                labels[u] = nextLabel;
            } else {
                pending.push_back(left[u]);
                pending.push_back(right[u]);
            }
        }
        ++nextLabel;
    };
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes - 1)};
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        if (node < 0) continue;
        const auto u = static_cast<std::size_t>(node);
        // Equality counts as within the cut. Take n = 3, rows 1 and 2 merged into node 3 at 0.5,
        // row 0 and node 3 into node 4 at 1.2, and a threshold of 0.8. Node 4 is too high, so its
        // children are pushed; node 3 is popped first and gives rows 1 and 2 label 0, then row 0
        // gets label 1. The labels are {1, 0, 0}.
        if (u >= n && threshold >= height[u]) {
            labelSubtree(node);
        } else if (u >= n) {
            if (left[u] >= 0) stack.push_back(left[u]);
            if (right[u] >= 0) stack.push_back(right[u]);
        } else if (labels[u] < 0) {
            labels[u] = nextLabel++;
        }
    }
    // A row the walk did not reach gets a label of its own, so no -1 is returned.
    for (auto& label : labels)
        if (label < 0) label = nextLabel++;
    return labels;
}

// Labels from the cut follow the order of the tree walk; this makes them follow row order, turning
// {1, 0, 0} into {0, 1, 1}. The map's size is read before the insertion, so a new label gets the
// next free id, and a known label keeps its own.
std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::unordered_map<std::int64_t, std::int64_t> ids;
    std::vector<std::int64_t> remapped;
    remapped.reserve(labels.size());
    for (const auto label : labels) {
        const auto [it, added] = ids.try_emplace(label, static_cast<std::int64_t>(ids.size()));
        remapped.push_back(it->second);
    }
    return remapped;
}

std::vector<std::int64_t> eachItsOwn(std::size_t n) {
    std::vector<std::int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0);
    return ids;
}

} // namespace

std::vector<std::int64_t> AHCClustering::cluster(const Rows& embeddingFeatures, double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t dimension = embeddingFeatures.front().size();
    if (dimension == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};
    // Checked before flattening, because the linkage reads n * dimension values from the buffer
    // and a short row would shift or cut off the rest.
    const bool ragged = std::any_of(embeddingFeatures.begin(), embeddingFeatures.end(),
                                    [&](const auto& row) { return row.size() != dimension; });
    if (ragged) {
        logger.error("AHC rows differ in length from the first (" + std::to_string(dimension) +
                     "); one cluster per row");
        return eachItsOwn(n);
    }
    const std::vector<double> flat = normalizeFeatures(embeddingFeatures, dimension);
    // n rows take n - 1 merges of four values each: two child nodes, height and member count. The
    // linkage refuses a shorter buffer.
    std::vector<double> linkage((n - 1) * 4, 0.0);
    const int status = fastcluster_compute_centroid_linkage(flat.data(), n, dimension, linkage.data(), linkage.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return eachItsOwn(n);
    }
    return remapClusterIds(assignmentsFromDendrogram(linkage, n, clampDistanceThreshold(threshold, logger)));
}

} // namespace norvox
