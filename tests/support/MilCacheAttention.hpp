#pragma once

#include "tests/support/MilLayers.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testsupport::mil {

// One attention layer of an autoregressive network over a key/value cache of `capacity`
// positions of heads × headWidth values, as the speech engines' stateful models keep it in
// half precision: the key and value of a position are the row that entered the network there,
// scaled per column; a hidden row attends with its own per-column scaling as the query, head by
// head, softmax(q·kᵀ/√headWidth) over the positions up to the one just written. The cache is
// heads-first [batch, heads, capacity, headWidth] or positions-first [batch, capacity, heads,
// headWidth]; the rows of a batch (a guided model's conditional and unconditional rows) share
// the scalings.
class CacheAttention {
public:
    enum class Layout { headsFirst, positionsFirst };
    using Rows = std::vector<std::vector<double>>;

    CacheAttention(int heads, int headWidth, int capacity, Layout layout, std::uint64_t seed, int batch = 1);

    int width() const { return heads_ * headWidth_; }
    // The shape of a cache of `positions` positions (0: the capacity).
    Dims cacheDims(std::int64_t positions = 0) const;

    // The keys (values) of `rows` (fp32 [batch, n, width]) in the cache's layout as `type`.
    std::string keys(MilWriter& mil, const std::string& rows, int n, const std::string& type = "fp16") const;
    std::string values(MilWriter& mil, const std::string& rows, int n, const std::string& type = "fp16") const;
    // Writes `update` (fp16, n positions) into `state` from `position` (int32 [1]) on; gives the
    // cache's new value. `stateDims`: the state's own shape when it differs from the cache's by
    // its unit dimensions (a state without a batch dimension).
    std::string store(MilWriter& mil, const std::string& state, const std::string& update, const std::string& position,
                      int n, const Dims& stateDims = {}) const;
    // `hidden` (fp32 [batch, 1, width]) attending to the fp16 caches of `positions` positions up
    // to `last` (fp32 [1]); gives fp32 [batch, 1, width].
    std::string attend(MilWriter& mil, const std::string& hidden, const std::string& keyCache,
                       const std::string& valueCache, const std::string& last, std::int64_t positions = 0) const;

    // The same in loops, one batch row at a time: a row's key and value as the fp16 cache holds
    // them, and the attention of a hidden row over every listed position.
    std::vector<double> key(std::span<const double> row) const;
    std::vector<double> value(std::span<const double> row) const;
    std::vector<double> attend(std::span<const double> hidden, const Rows& keys, const Rows& values) const;

private:
    std::string scaled(MilWriter& mil, const std::string& rows, int n, const std::vector<double>& scale,
                       const std::string& type) const;
    std::string headsFirstFloats(MilWriter& mil, const std::string& cache, std::int64_t positions) const;

    int heads_, headWidth_, capacity_, batch_;
    Layout layout_;
    std::vector<double> keyScale_, valueScale_, queryScale_;
};

} // namespace testsupport::mil
