#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram::ops {

// The elements a slice takes from a tensor, per dimension: Python slices (negative bounds count
// from the end, bounds are clamped, strides may be negative), masks that drop a bound, and
// squeezed dimensions that take the single element at their start.
struct SliceGeometry {
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> strides;
    std::vector<std::int64_t> lengths;
    std::vector<bool> squeezed;

    // slice_by_index; `fail` reports a fault (and does not return). Empty stride and masks take
    // their defaults (1, false).
    static SliceGeometry byIndex(const MilShape& shape, const std::vector<std::int64_t>& begin,
                                 const std::vector<std::int64_t>& end, const std::vector<std::int64_t>& stride,
                                 const std::vector<bool>& beginMask, const std::vector<bool>& endMask,
                                 const std::vector<bool>& squeezeMask,
                                 const std::function<void(const std::string&)>& fail);
    // slice_by_size: `size` -1 takes the rest of the dimension.
    static SliceGeometry bySize(const MilShape& shape, const std::vector<std::int64_t>& begin,
                                const std::vector<std::int64_t>& size,
                                const std::function<void(const std::string&)>& fail);

    // The slice's shape without its squeezed dimensions, and with them (as 1).
    MilShape shape() const;
    MilShape fullShape() const { return lengths; }

    // Copies the slice of `from` (of `shape`) into packed `into`, in parts over the pool, or
    // writes packed `update` into it.
    template <class T> void copy(accelerate::ComputePool& pool, const T* from, const MilShape& shape, T* into) const;
    template <class T> void write(T* into, const MilShape& shape, const T* update) const;

private:
    // The rows (runs along the last dimension) of the slice.
    std::int64_t rows() const;
    // Calls visit(packed, source) for the first element of every row in [begin, end).
    template <class Visit>
    void walkRows(const MilShape& shape, std::int64_t begin, std::int64_t end, Visit visit) const;
    // Calls visit(packed, source) for every element of the rows [begin, end).
    template <class Visit> void walk(const MilShape& shape, std::int64_t begin, std::int64_t end, Visit visit) const;
};

} // namespace platform::coreml::mlprogram::ops
