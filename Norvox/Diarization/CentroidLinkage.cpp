#include "Norvox/Diarization/CentroidLinkage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

using Index = std::int32_t;

// Squared distances between input rows and merge centroids, computed on demand, and the member
// count of every node. Nodes below n are input rows; node n + k is the centroid of merge k.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* data, std::size_t n, std::size_t d)
        : data_(data), n_(n), d_(d), centroids_((n - 1) * d), members_(2 * n - 1, 1.0) {}

    // Summed in component order with fused multiply-adds, so results do not depend on how the
    // compiler would otherwise reassociate; a NaN ends the whole routine.
    double squared(Index i, Index j) const {
        const double* a = row(i);
        const double* b = row(j);
        double sum = 0;
        for (std::size_t k = 0; k < d_; ++k) {
            const double diff = a[k] - b[k];
            sum = std::fma(diff, diff, sum);
        }
        if (std::isnan(sum)) throw std::domain_error("NaN distance");
        return sum;
    }

    void merge(Index first, Index second, Index into) {
        const double m1 = members_[static_cast<std::size_t>(first)];
        const double m2 = members_[static_cast<std::size_t>(second)];
        const double* x1 = row(first);
        const double* x2 = row(second);
        double* target = centroids_.data() + (static_cast<std::size_t>(into) - n_) * d_;
        for (std::size_t k = 0; k < d_; ++k)
            target[k] = std::fma(x1[k], m1, x2[k] * m2) / (m1 + m2);
        members_[static_cast<std::size_t>(into)] = m1 + m2;
    }

private:
    const double* row(Index node) const {
        const auto u = static_cast<std::size_t>(node);
        return u < n_ ? data_ + u * d_ : centroids_.data() + (u - n_) * d_;
    }

    const double* data_;
    std::size_t n_;
    std::size_t d_;
    std::vector<double> centroids_;
    std::vector<double> members_;
};

// A binary min-heap of node numbers keyed by an outside array of candidate distances, with a
// reverse index so a node's entry can be updated, removed or replaced in place.
class BinaryMinHeap {
public:
    BinaryMinHeap(std::vector<double>& keys, std::size_t capacity, Index size)
        : keys_(keys), nodes_(capacity), positions_(capacity), size_(size) {}

    // Fills the heap with nodes first .. first + size - 1 and orders it bottom-up.
    void build(Index first) {
        for (Index p = 0; p < size_; ++p) {
            nodes_[p] = first + p;
            positions_[first + p] = p;
        }
        for (Index p = size_ / 2; p > 0;)
            siftDown(--p);
    }

    Index top() const { return nodes_[0]; }

    // The node's key has grown to value.
    void raise(Index node, double value) {
        keys_[node] = value;
        siftDown(positions_[node]);
    }

    void remove(Index node) {
        --size_;
        const Index position = positions_[node];
        const Index last = nodes_[size_];
        positions_[last] = position;
        nodes_[position] = last;
        if (keys_[last] <= keys_[node])
            siftUp(position);
        else
            siftDown(position);
    }

    // newNode takes oldNode's place with key value.
    void replace(Index oldNode, Index newNode, double value) {
        const Index position = positions_[oldNode];
        positions_[newNode] = position;
        nodes_[position] = newNode;
        const double oldKey = keys_[oldNode];
        keys_[newNode] = value;
        if (value <= oldKey)
            siftUp(position);
        else
            siftDown(position);
    }

private:
    double key(Index position) const { return keys_[nodes_[position]]; }

    void swap(Index a, Index b) {
        std::swap(nodes_[a], nodes_[b]);
        positions_[nodes_[a]] = a;
        positions_[nodes_[b]] = b;
    }

    void siftDown(Index p) {
        for (Index j; (j = 2 * p + 1) < size_; p = j) {
            if (key(j) >= key(p)) {
                ++j;
                if (j >= size_ || key(j) >= key(p)) break;
            } else if (j + 1 < size_ && key(j + 1) < key(j)) {
                ++j;
            }
            swap(p, j);
        }
    }

    void siftUp(Index p) {
        for (Index parent; p > 0 && key(parent = (p - 1) / 2) > key(p); p = parent)
            swap(p, parent);
    }

    std::vector<double>& keys_;
    std::vector<Index> nodes_;
    std::vector<Index> positions_;
    Index size_;
};

// The nodes still available for merging, in ascending order; a removed node gets successor 0.
class ActiveNodes {
public:
    explicit ActiveNodes(std::size_t count) : successor_(count + 1), predecessor_(count + 1) {
        for (std::size_t i = 0; i <= count; ++i) {
            successor_[i] = static_cast<Index>(i + 1);
            predecessor_[i] = static_cast<Index>(i) - 1;
        }
    }

    Index start() const { return start_; }
    Index next(Index node) const { return successor_[node]; }
    bool inactive(Index node) const { return successor_[node] == 0; }

    void remove(Index node) {
        if (node == start_) {
            start_ = successor_[node];
        } else {
            successor_[predecessor_[node]] = successor_[node];
            predecessor_[successor_[node]] = predecessor_[node];
        }
        successor_[node] = 0;
    }

private:
    std::vector<Index> successor_;
    std::vector<Index> predecessor_;
    Index start_ = 0;
};

struct Merge {
    Index first;
    Index second;
    double squaredDistance;
};

// The first active node j < node at the least distance from node, stored in nearest; returns
// that distance. The squared differences are symmetric, so the order of the pair is immaterial.
double nearestActive(const CentroidDissimilarity& distance, const ActiveNodes& active, Index node, Index& nearest) {
    Index j = active.start();
    nearest = j;
    double best = distance.squared(node, j);
    for (j = active.next(j); j < node; j = active.next(j)) {
        const double value = distance.squared(node, j);
        if (value < best) {
            best = value;
            nearest = j;
        }
    }
    return best;
}

std::vector<Merge> mergeSequence(const double* data, std::size_t n, std::size_t d) {
    CentroidDissimilarity distance(data, n, d);
    const auto count = static_cast<Index>(n);
    std::vector<Index> candidate(2 * n - 2, 0);
    std::vector<double> candidateDistance(2 * n - 2, 0.0);
    for (Index i = 1; i < count; ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (Index j = 0; j < i; ++j) {
            const double value = distance.squared(i, j);
            if (value < best) {
                best = value;
                candidate[i] = j;
            }
        }
        candidateDistance[i] = best;
    }
    BinaryMinHeap heap(candidateDistance, 2 * n - 2, count - 1);
    heap.build(1);
    ActiveNodes active(2 * n - 1);
    std::vector<Merge> merges;
    merges.reserve(n - 1);
    for (Index i = count; i < 2 * count - 1; ++i) {
        Index idx1 = heap.top();
        while (active.inactive(candidate[idx1])) {
            const double best = nearestActive(distance, active, idx1, candidate[idx1]);
            heap.raise(idx1, best);
            idx1 = heap.top();
        }
        const Index idx2 = candidate[idx1];
        active.remove(idx1);
        active.remove(idx2);
        merges.push_back({idx1, idx2, candidateDistance[idx1]});
        if (i == 2 * count - 2) break;

        distance.merge(idx1, idx2, i);
        const double best = nearestActive(distance, active, i, candidate[i]);
        // The first active node has no smaller neighbour and is never in the heap.
        heap.remove(idx2 < active.start() ? active.start() : idx2);
        heap.replace(idx1, i, best);
    }
    return merges;
}

void writeLinkage(const std::vector<Merge>& merges, std::size_t n, double* out) {
    std::vector<double> rows(merges.size() * 4);
    const auto size = [&](Index node) {
        const auto u = static_cast<std::size_t>(node);
        return u < n ? 1.0 : rows[(u - n) * 4 + 3];
    };
    for (std::size_t k = 0; k < merges.size(); ++k) {
        const Merge& merge = merges[k];
        rows[k * 4] = static_cast<double>(std::min(merge.first, merge.second));
        rows[k * 4 + 1] = static_cast<double>(std::max(merge.first, merge.second));
        rows[k * 4 + 2] = std::sqrt(merge.squaredDistance);
        rows[k * 4 + 3] = size(merge.first) + size(merge.second);
    }
    std::copy(rows.begin(), rows.end(), out);
}

} // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension, double* out,
                                                        size_t outLength) {
    constexpr std::size_t limit = std::size_t{1} << 31;
    if (data == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (dimension == 0) return 1;
    if (n >= limit || dimension >= limit) return 2;
    if (outLength < 4 * n - 4) return 3;
    if (n == 1) return 0;
    try {
        writeLinkage(mergeSequence(data, n, dimension), n, out);
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
