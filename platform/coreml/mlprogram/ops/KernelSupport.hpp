#pragma once

#include "platform/coreml/mlprogram/OpBuilder.hpp"
#include "platform/coreml/mlprogram/OpKernel.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Helpers shared by the operation families (internal to the ML Program runtime).
namespace platform::coreml::mlprogram::ops {

// A kernel made of two functions: one that infers the output shapes, one that runs.
template <class Infer, class Run> class FunctionKernel : public OpKernel {
public:
    FunctionKernel(Infer infer, Run run, bool roundsHalfResults, bool viewsInput = false)
        : infer_(std::move(infer)), run_(std::move(run)), roundsHalfResults_(roundsHalfResults),
          viewsInput_(viewsInput) {}
    void inferShapes(ShapeContext& context) const override { infer_(context); }
    void run(RunContext& context) const override { run_(context); }
    bool roundsHalfResults() const override { return roundsHalfResults_; }
    bool viewsInput() const override { return viewsInput_; }

private:
    Infer infer_;
    Run run_;
    bool roundsHalfResults_;
    bool viewsInput_;
};

template <class Infer, class Run>
std::unique_ptr<const OpKernel> makeKernel(Infer infer, Run run, bool roundsHalfResults = false) {
    return std::make_unique<FunctionKernel<Infer, Run>>(std::move(infer), std::move(run), roundsHalfResults);
}

// `axis` counted from the end when negative, checked against `rank` (plus `extra` for axes that
// name a position in a larger result, as expand_dims and stack do).
template <class Context>
std::size_t normalizedAxis(const Context& context, std::int64_t axis, std::size_t rank, std::size_t extra = 0) {
    const auto limit = static_cast<std::int64_t>(rank + extra);
    if (axis < -limit || axis >= limit) {
        context.fail("takes the axis " + std::to_string(axis) + " for a rank of " + std::to_string(limit));
    }
    return static_cast<std::size_t>(axis < 0 ? axis + limit : axis);
}

// An axis the plan has already checked, counted from the end when negative.
inline std::size_t axisOf(std::int64_t axis, std::size_t rank) {
    return static_cast<std::size_t>(axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis);
}

// A shape split around one axis: `outer` blocks of `length` × `inner` elements.
struct AxisSplit {
    std::int64_t outer = 1;
    std::int64_t length = 1;
    std::int64_t inner = 1;

    AxisSplit(const MilShape& shape, std::size_t axis);
};

// The NumPy broadcast of two shapes; none when they do not broadcast.
std::optional<MilShape> broadcastShapes(const MilShape& a, const MilShape& b);

// Runs body(begin, end) over [0, count) in parts of at least `grain` items on the pool.
void parallelRanges(accelerate::ComputePool& pool, std::int64_t count, std::int64_t grain,
                    const std::function<void(std::int64_t, std::int64_t)>& body);

// Copies every element of `from` into `into`, as MilTensor::copyInto does, in parts over the pool.
void copyTensor(accelerate::ComputePool& pool, const MilTensor& from, MilTensor& into);

// A kernel whose output is its input under the shape `infer` gives (OpKernel::viewsInput); when
// it runs, it copies.
template <class Infer> std::unique_ptr<const OpKernel> makeViewKernel(Infer infer) {
    const auto copy = [](RunContext& context) { copyTensor(context.pool(), context.input(0), context.output(0)); };
    return std::make_unique<FunctionKernel<Infer, decltype(copy)>>(std::move(infer), copy, true, true);
}

// Rounds the elements [begin, end) of `out` to half precision when it is an fp16 result: a
// kernel that rounds its own results calls it on every part it wrote, while that is in cache.
void roundHalfResults(MilTensor& out, std::int64_t begin, std::int64_t end);

// The float32 rows [first, first + count) of a 2-D constant or computed matrix with `columns`
// columns: a pointer into the tensor when it is held as float32, else the rows widened (halves)
// or expanded (a compressed weight) into `buffer` (count × columns floats).
const float* floatRows(const MilTensor& tensor, std::int64_t first, std::int64_t count, std::int64_t columns,
                       float* buffer);

// The float32 columns [first, first + count) of rows [firstRow, firstRow + rows) of a 2-D constant
// matrix with `columns` columns, and their row stride: in place when it is held as float32
// (stride `columns`), else widened or expanded into `buffer` (rows × count floats, stride count).
struct FloatBlock {
    const float* data;
    std::int64_t stride;
};
FloatBlock floatColumns(const MilTensor& tensor, std::int64_t firstRow, std::int64_t rows, std::int64_t columns,
                        std::int64_t first, std::int64_t count, float* buffer);

// Copies `tensor` with its dimensions permuted (output dim i is input dim perm[i]) into `into`.
template <class T> void permute(const T* from, const MilShape& shape, const std::vector<std::size_t>& perm, T* into);
// The same in parts over the pool.
template <class T>
void permute(accelerate::ComputePool& pool, const T* from, const MilShape& shape, const std::vector<std::size_t>& perm,
             T* into);

// The elements of a tensor held as float32 (T = float) or int32 (T = std::int32_t).
template <class T> const T* elementsOf(const MilTensor& tensor) {
    if constexpr (std::is_same_v<T, float>) {
        return tensor.floats();
    } else {
        return tensor.ints();
    }
}
template <class T> T* elementsOf(MilTensor& tensor) {
    if constexpr (std::is_same_v<T, float>) {
        return tensor.floats();
    } else {
        return tensor.ints();
    }
}

// Calls body(T{}) with T the element type of the storage: float or std::int32_t.
template <class Body> void withElementType(MilTensor::Storage storage, Body body) {
    if (storage == MilTensor::Storage::float32) {
        body(float{});
    } else {
        body(std::int32_t{});
    }
}

// The element type name a kernel reports in errors.
std::string typeName(MilElementType type);

// The result type of an operation on inputs a and b that may differ in float width: that of the
// one computed while running (a constant weight may be of another width), else a's.
MilElementType productType(const ShapeContext& context, std::size_t a, std::size_t b);

// Fails unless every input named by `positions` has a float type.
void requireFloat(const ShapeContext& context, std::initializer_list<std::size_t> positions);

} // namespace platform::coreml::mlprogram::ops
