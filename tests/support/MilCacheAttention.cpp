/*
 * Builds one cached attention layer in two forms: as ML Program operations emitted through a
 * MilWriter, and as plain loops whose results can be set beside the program's. Both use the three
 * column scalings made in the constructor. In the program, keys and values bring rows into the
 * cache layout, store puts them into a state and hands back the updated cache, and attend reads
 * such caches for one hidden row per batch entry. In the loops, key and value make the rows that
 * attend takes as lists.
 */
#include "tests/support/MilCacheAttention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testsupport::mil {
namespace {

// A gap of 10000 becomes exp(-10000) in the softmax, which underflows to 0 in fp32, so a masked
// position gets no weight as long as real scores stay far smaller than this.
constexpr double masked = -1e4; // an additive mask fp16 holds

// Multiplies in float before rounding, in the order of the program's fp32 mul and fp16 cast; a
// double product could round to a different half.
std::vector<double> scaledHalves(std::span<const double> row, const std::vector<double>& scale) {
    std::vector<double> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        out[i] = half(static_cast<float>(row[i]) * static_cast<float>(scale[i]));
    return out;
}

} // namespace

CacheAttention::CacheAttention(int heads, int headWidth, int capacity, Layout layout, std::uint64_t seed, int batch)
    : heads_(heads), headWidth_(headWidth), capacity_(capacity), batch_(batch), layout_(layout),
      keyScale_(noise(static_cast<std::size_t>(heads * headWidth), 4.0, seed)),
      valueScale_(noise(static_cast<std::size_t>(heads * headWidth), 1.0, seed + 1)),
      queryScale_(noise(static_cast<std::size_t>(heads * headWidth), 4.0, seed + 2)) {}

Dims CacheAttention::cacheDims(std::int64_t positions) const {
    // Zero or less stands for the whole capacity, so a caller that means n rows must pass n above
    // 0. With batch 1, 2 heads of width 4 and 3 positions, the shape is {1, 2, 3, 4} heads-first
    // and {1, 3, 2, 4} positions-first.
    const auto count = positions > 0 ? positions : capacity_;
    return layout_ == Layout::headsFirst ? Dims{batch_, heads_, count, headWidth_}
                                         : Dims{batch_, count, heads_, headWidth_};
}

std::string CacheAttention::scaled(MilWriter& mil, const std::string& rows, int n, const std::vector<double>& scale,
                                   const std::string& type) const {
    const auto product =
        mil.op("mul", {{"x", rows}, {"y", mil.constant("fp32", {width()}, scale)}}, "fp32", {batch_, n, width()});
    // The columns are split in order, so column c lands in head c / headWidth at place c %
    // headWidth. The result is already positions-first; heads-first alone needs the transpose.
    auto laid = mil.op("reshape", {{"x", product}, {"shape", mil.integers({batch_, n, heads_, headWidth_})}}, "fp32",
                       {batch_, n, heads_, headWidth_});
    if (layout_ == Layout::headsFirst)
        laid = mil.op("transpose", {{"x", laid}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32", cacheDims(n));
    if (type == "fp32") return laid;
    return mil.op("cast", {{"x", laid}, {"dtype", mil.text(type)}}, type, cacheDims(n));
}

std::string CacheAttention::keys(MilWriter& mil, const std::string& rows, int n, const std::string& type) const {
    return scaled(mil, rows, n, keyScale_, type);
}

std::string CacheAttention::values(MilWriter& mil, const std::string& rows, int n, const std::string& type) const {
    return scaled(mil, rows, n, valueScale_, type);
}

std::string CacheAttention::store(MilWriter& mil, const std::string& state, const std::string& update,
                                  const std::string& position, int n, const Dims& stateDims) const {
    const bool headsFirst = layout_ == Layout::headsFirst;
    const auto before = mil.integers(headsFirst ? std::vector<std::int64_t>{0, 0} : std::vector<std::int64_t>{0});
    const auto after = mil.integers(headsFirst ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{0, 0});
    // Heads-first with batch 1, 2 heads of width 4, position 5 and n = 1, begin is {0, 0, 5, 0}
    // and end is {1, 2, 6, 4}. The caller keeps position + n within the capacity.
    const auto begin =
        mil.op("concat", {{"values", "(" + before + ", " + position + ", " + after + ")"}, {"axis", mil.integer(0)}},
               "int32", {4});
    const auto end = mil.op("add", {{"x", begin}, {"y", mil.integers(cacheDims(n))}}, "int32", {4});
    const bool reshaped = !stateDims.empty();
    // Reshaping moves no values, so both shapes must hold the same number of elements.
    const auto asCache = [&](const std::string& value, const Dims& dims) {
        return mil.op("reshape", {{"x", value}, {"shape", mil.integers(dims)}}, "fp16", dims);
    };
    auto held = mil.op("read_state", {{"input", state}}, "fp16", reshaped ? stateDims : cacheDims());
    if (reshaped) held = asCache(held, cacheDims());
    // slice_update yields a new value and leaves the state as it was; the write_state below is
    // what carries the rows into later calls.
    const auto updated =
        mil.op("slice_update", {{"x", held}, {"update", update}, {"begin", begin}, {"end", end}}, "fp16", cacheDims());
    mil.call("write_state", {{"data", reshaped ? asCache(updated, stateDims) : updated}, {"input", state}});
    return updated;
}

std::string CacheAttention::headsFirstFloats(MilWriter& mil, const std::string& cache, std::int64_t positions) const {
    const auto wide = mil.op("cast", {{"x", cache}, {"dtype", mil.text("fp32")}}, "fp32", cacheDims(positions));
    if (layout_ == Layout::headsFirst) return wide;
    return mil.op("transpose", {{"x", wide}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32",
                  {batch_, heads_, positions, headWidth_});
}

std::string CacheAttention::attend(MilWriter& mil, const std::string& hidden, const std::string& keyCache,
                                   const std::string& valueCache, const std::string& last,
                                   std::int64_t positions) const {
    // headsFirstFloats puts this number straight into an output shape, so the default of 0 has to
    // become the capacity first.
    if (positions <= 0) positions = capacity_;
    // The strict comparison leaves the position equal to last open and closes those after it. All
    // batch rows share the one last.
    const auto later =
        mil.op("greater",
               {{"x", mil.constant("fp32", {positions}, counting(static_cast<std::size_t>(positions)))}, {"y", last}},
               "bool", {positions});
    const auto mask = mil.op("mul",
                             {{"x", mil.op("cast", {{"x", later}, {"dtype", mil.text("fp32")}}, "fp32", {positions})},
                              {"y", mil.real(masked)}},
                             "fp32", {positions});
    const auto query =
        mil.op("transpose",
               {{"x", mil.op("reshape",
                             {{"x", mil.op("mul", {{"x", hidden}, {"y", mil.constant("fp32", {width()}, queryScale_)}},
                                           "fp32", {batch_, 1, width()})},
                              {"shape", mil.integers({batch_, 1, heads_, headWidth_})}},
                             "fp32", {batch_, 1, heads_, headWidth_})},
                {"perm", mil.integers({0, 2, 1, 3})}},
               "fp32", {batch_, heads_, 1, headWidth_});
    const auto scores = mil.op("matmul",
                               {{"x", query},
                                {"y", headsFirstFloats(mil, keyCache, positions)},
                                {"transpose_x", mil.flag(false)},
                                {"transpose_y", mil.flag(true)}},
                               "fp32", {batch_, heads_, 1, positions});
    // Scaling comes before the mask so that the mask keeps its size: with headWidth 16 the scores
    // are divided by 4, and a mask added earlier would shrink to -2500.
    const auto shifted =
        mil.op("add",
               {{"x", mil.op("mul", {{"x", scores}, {"y", mil.real(1 / std::sqrt(double(headWidth_)))}}, "fp32",
                             {batch_, heads_, 1, positions})},
                {"y", mask}},
               "fp32", {batch_, heads_, 1, positions});
    const auto weights =
        mil.op("softmax", {{"x", shifted}, {"axis", mil.integer(-1)}}, "fp32", {batch_, heads_, 1, positions});
    const auto attended = mil.op("matmul",
                                 {{"x", weights},
                                  {"y", headsFirstFloats(mil, valueCache, positions)},
                                  {"transpose_x", mil.flag(false)},
                                  {"transpose_y", mil.flag(false)}},
                                 "fp32", {batch_, heads_, 1, headWidth_});
    return mil.op("reshape",
                  {{"x", mil.op("transpose", {{"x", attended}, {"perm", mil.integers({0, 2, 1, 3})}}, "fp32",
                                {batch_, 1, heads_, headWidth_})},
                   {"shape", mil.integers({batch_, 1, width()})}},
                  "fp32", {batch_, 1, width()});
}

std::vector<double> CacheAttention::key(std::span<const double> row) const { return scaledHalves(row, keyScale_); }

std::vector<double> CacheAttention::value(std::span<const double> row) const { return scaledHalves(row, valueScale_); }

// There is no mask here, so the caller lists just the positions to attend to, with a value row for
// each key row. An empty list gives zeros, since the division by total is then not reached.
std::vector<double> CacheAttention::attend(std::span<const double> hidden, const Rows& keys, const Rows& values) const {
    const auto w = static_cast<std::size_t>(headWidth_);
    std::vector<double> query(hidden.size());
    // The scale passes through float because the program holds it as an fp32 constant.
    for (std::size_t i = 0; i < hidden.size(); ++i)
        query[i] = hidden[i] * static_cast<float>(queryScale_[i]);
    std::vector<double> out(hidden.size(), 0.0);
    std::vector<double> scores(keys.size());
    for (std::size_t h = 0; h < static_cast<std::size_t>(heads_); ++h) {
        const auto base = h * w;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < keys.size(); ++j) {
            double dot = 0;
            for (std::size_t i = 0; i < w; ++i)
                dot += query[base + i] * keys[j][base + i];
            scores[j] = dot / std::sqrt(static_cast<double>(headWidth_));
            top = std::max(top, scores[j]);
        }
        double total = 0;
        // Subtracting the top score makes the largest term exp(0) = 1, so finite scores cannot
        // overflow and total is at least 1. Scores 800 and 799 become 1 and about 0.368, for
        // weights of about 0.731 and 0.269, while exp(800) itself exceeds a double.
        for (auto& s : scores) {
            s = std::exp(s - top);
            total += s;
        }
        for (std::size_t j = 0; j < keys.size(); ++j)
            for (std::size_t i = 0; i < w; ++i)
                out[base + i] += scores[j] / total * values[j][base + i];
    }
    return out;
}

} // namespace testsupport::mil
