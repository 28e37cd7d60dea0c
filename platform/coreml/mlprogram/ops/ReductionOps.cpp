// Operations along axes: the reductions, argmax and argmin, softmax, cumsum, topk and argsort.
#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace platform::coreml::mlprogram::ops {
namespace {

// Implements the operations that work along axes: reductions, positions of extremes, softmax,
// running sums, top k and sorting. Each builder captures its parameters in two lambdas, one that
// checks and declares the output shape and one that computes. Reductions permute the input so that
// each group of reduced values is a contiguous row, while the other kernels leave it in place and
// step along an axis with a stride. Top k and argsort share orderLine. Reductions and softmax
// split their work over the pool; the others loop on the calling thread.
constexpr std::int64_t reductionGrain = 1 << 14;

// The product, the extremes and logSumExp have their own cases in reduceRow; the rest share its
// final loop and differ in the term added or in the last step.
enum class Reduction : std::uint8_t { sum, mean, prod, max, min, sumSquare, l1Norm, l2Norm, logSum, logSumExp };

// Reduces one contiguous row in double. An empty row gives the neutral value: 0 for a sum, 1 for a
// product, −∞ for the maximum and +∞ for the minimum.
double reduceRow(Reduction reduction, const double* row, std::int64_t length) {
    double result = 0;
    switch (reduction) {
    case Reduction::prod:
        result = 1;
        for (std::int64_t i = 0; i < length; ++i)
            result *= row[i];
        return result;
    case Reduction::max:
        result = -std::numeric_limits<double>::infinity();
        for (std::int64_t i = 0; i < length; ++i)
            result = std::max(result, row[i]);
        return result;
    case Reduction::min:
        result = std::numeric_limits<double>::infinity();
        for (std::int64_t i = 0; i < length; ++i)
            result = std::min(result, row[i]);
        return result;
    case Reduction::logSumExp: {
        // Taking out the largest value keeps the exponentials at 1 or below. For 1000, 1000 a
        // direct exp would overflow, whereas here the sum is 2 and the result 1000 + log 2, about
        // 1000.69.
        const double top = reduceRow(Reduction::max, row, length);
        // An infinite maximum is already the answer, also for an empty row (−∞). Going on would
        // subtract infinity from itself and give NaN.
        if (!std::isfinite(top)) return top;
        for (std::int64_t i = 0; i < length; ++i)
            result += std::exp(row[i] - top);
        return top + std::log(result);
    }
    default: break;
    }
    // For the row 3, −4 this adds up to 25 with squares, 7 with absolute values and −1 otherwise.
    for (std::int64_t i = 0; i < length; ++i) {
        const double v = row[i];
        result += reduction == Reduction::sumSquare || reduction == Reduction::l2Norm ? v * v
                  : reduction == Reduction::l1Norm                                    ? std::fabs(v)
                                                                                      : v;
    }
    // The mean of no values is NaN, stated outright rather than left to a division by zero.
    if (reduction == Reduction::mean) return length > 0 ? result / static_cast<double>(length) : std::nan("");
    if (reduction == Reduction::l2Norm) return std::sqrt(result);
    if (reduction == Reduction::logSum) return std::log(result);
    return result;
}

// The axes a reduction covers (sorted, without repeats): all of them when none are given.
std::vector<std::size_t> reducedAxes(const ShapeContext& context, const std::optional<std::vector<std::int64_t>>& axes,
                                     std::size_t rank) {
    std::vector<std::size_t> list;
    // A missing list and an empty one differ: missing reduces every axis, while empty reduces none
    // and makes each element a row of its own.
    if (!axes) {
        list.resize(rank);
        std::iota(list.begin(), list.end(), 0);
        return list;
    }
    for (const auto axis : *axes)
        list.push_back(normalizedAxis(context, axis, rank));
    // Sorting puts repeats next to each other for the test below, and the shape lambda of
    // reduceKernel needs the order for its binary search.
    std::sort(list.begin(), list.end());
    if (std::adjacent_find(list.begin(), list.end()) != list.end()) context.fail("takes an axis twice");
    return list;
}

// Reductions keep their axes as planned: the run computes them again from the input's rank.
struct ReducedLayout {
    std::vector<std::size_t> order; // kept axes, then reduced axes
    // rows · length is the number of elements of the input, and both stay 1 for a scalar.
    std::int64_t rows = 1;
    std::int64_t length = 1;
    // True when the input can be read in reduction order as it lies, so that no permuted copy is
    // needed.
    bool alreadyOrdered = true;
};

// For shape [2, 3, 4] with axis 1 reduced, the order is 0, 2, 1 with 8 rows of 3, and a
// permutation is needed. With axis 2 reduced, the order is 0, 1, 2 with 6 rows of 4, already in
// place.
ReducedLayout layoutOf(const MilShape& shape, const std::vector<std::size_t>& reduced) {
    ReducedLayout layout;
    std::vector<bool> isReduced(shape.size(), false);
    for (const auto d : reduced)
        isReduced[d] = true;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (!isReduced[d]) {
            layout.order.push_back(d);
            layout.rows *= shape[d];
        }
    }
    for (const auto d : reduced) {
        layout.order.push_back(d);
        layout.length *= shape[d];
    }
    // One axis larger than 1 away from its own index is enough to require the permutation.
    for (std::size_t i = 0; i < layout.order.size(); ++i) {
        // Dims of size 1 may sit anywhere without moving an element.
        if (layout.order[i] != i && shape[layout.order[i]] != 1) layout.alreadyOrdered = false;
    }
    return layout;
}

// Shared by all the reduce operations except argmax and argmin. The run lays the input out in
// rows, one for each output element, and writes the result of row r to element r.
std::unique_ptr<const OpKernel> reduceKernel(OpBuilder& builder, Reduction reduction) {
    builder.requireOutputs(1);
    builder.input("x");
    std::optional<std::vector<std::int64_t>> axes;
    if (builder.has("axes")) axes = builder.integers("axes"); // no list reduces every axis
    const auto keepDims = builder.flag("keep_dims", false);
    return makeKernel(
        [=](ShapeContext& context) {
            const auto& shape = context.shape(0);
            const auto reduced = reducedAxes(context, axes, shape.size());
            MilShape out;
            for (std::size_t d = 0; d < shape.size(); ++d) {
                // Reducing axis 1 of [2, 3, 4] gives [2, 1, 4] when dimensions are kept and [2, 4]
                // otherwise. The elements are the same in both cases, so the run does not look at
                // keepDims.
                const bool gone = std::binary_search(reduced.begin(), reduced.end(), d);
                if (!gone)
                    out.push_back(shape[d]);
                else if (keepDims)
                    out.push_back(1);
            }
            context.setOutput(0, context.type(0), out);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            std::vector<std::size_t> reduced;
            // The axes are resolved again without looking for repeats, which the shape lambda has
            // already refused.
            if (axes) {
                for (const auto axis : *axes)
                    reduced.push_back(axisOf(axis, x.rank()));
                std::sort(reduced.begin(), reduced.end());
            } else {
                reduced.resize(x.rank());
                std::iota(reduced.begin(), reduced.end(), 0);
            }
            const auto layout = layoutOf(x.shape(), reduced);
            // Has room for the whole input, but each parallel part fills and reads only the range
            // of its own rows.
            auto* values = context.scratch().allocate<double>(static_cast<std::size_t>(x.count()));
            // The rows in reduction order, widened to double by the part that reduces them.
            std::function<void(std::int64_t, std::int64_t)> widen;
            // The element type is known only inside this callback. Storing the conversion in a
            // std::function lets the parallel code below run without knowing the type.
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* data = elementsOf<T>(x);
                if (!layout.alreadyOrdered) {
                    auto* ordered = context.scratch().allocate<T>(static_cast<std::size_t>(x.count()));
                    permute(context.pool(), data, x.shape(), layout.order, ordered);
                    data = ordered;
                }
                // Both pointers are captured by value because data is a local of the callback,
                // which has returned by the time widen is called.
                widen = [data, values](std::int64_t begin, std::int64_t end) {
                    std::copy(data + begin, data + end, values + begin);
                };
            });
            auto& out = context.output(0);
            // The grain counts elements: rows of 64 give parts of 16384 / 64 = 256 rows, and very
            // long rows still give 1. An empty reduced axis does not divide by zero.
            parallelRanges(context.pool(), layout.rows,
                           std::max<std::int64_t>(1, reductionGrain / std::max<std::int64_t>(layout.length, 1)),
                           [&](std::int64_t begin, std::int64_t end) {
                               // Must come before the loop, which reads these values.
                               widen(begin * layout.length, end * layout.length);
                               for (auto r = begin; r < end; ++r) {
                                   const auto value = reduceRow(reduction, values + r * layout.length, layout.length);
                                   if (out.storage() == MilTensor::Storage::float32) {
                                       out.floats()[r] = static_cast<float>(value);
                                   } else {
                                       // The clamp comes first because converting a double outside
                                       // the int32 range is undefined. The cast then drops the
                                       // fraction: a mean of 1.5 is stored as 1.
                                       out.ints()[r] = static_cast<std::int32_t>(
                                           std::clamp(value, double(INT32_MIN), double(INT32_MAX)));
                                   }
                               }
                           });
        });
}

std::unique_ptr<const OpKernel> argumentKernel(OpBuilder& builder, bool largest) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto axis = builder.integer("axis", -1);
    const auto keepDims = builder.flag("keep_dims", false);
    const auto dtype = builder.text("output_dtype", std::string("int32"));
    if (dtype != "int32" && dtype != "uint16") builder.fail("gives the unsupported type " + dtype);
    // The dereference relies on the check above, which lets only two known type names through.
    const auto type = *elementTypeFromName(dtype);
    return makeKernel(
        [=](ShapeContext& context) {
            auto shape = context.shape(0);
            const auto d = normalizedAxis(context, axis, shape.size());
            // An empty line has no position to return, and the run would still report position 0.
            if (shape[d] == 0) context.fail("looks for an extreme along an empty axis");
            if (keepDims)
                shape[d] = 1;
            else
                shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(d));
            context.setOutput(0, type, shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit split(x.shape(), d);
            // Positions are written through ints() for both output types.
            auto* out = context.output(0).ints();
            for (std::int64_t o = 0; o < split.outer; ++o) {
                for (std::int64_t i = 0; i < split.inner; ++i) {
                    // The flat index of the line's first element; its neighbours lie split.inner
                    // apart. For [2, 3, 4] along axis 1, o = 1 and i = 2 give 1 · 3 · 4 + 2 = 14,
                    // and the line is elements 14, 18 and 22.
                    const auto base = o * split.length * split.inner + i;
                    std::int64_t best = 0;
                    for (std::int64_t j = 1; j < split.length; ++j) {
                        const auto candidate = x.at(base + j * split.inner);
                        const auto current = x.at(base + best * split.inner);
                        // The strict comparison keeps the earliest position among equal values:
                        // the largest of 5, 7, 7 is reported at position 1.
                        if (largest ? candidate > current : candidate < current) best = j;
                    }
                    out[o * split.inner + i] = static_cast<std::int32_t>(best);
                }
            }
        });
}

std::unique_ptr<const OpKernel> softmaxKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto axis = builder.integer("axis", -1);
    return makeKernel(
        [axis](ShapeContext& context) {
            requireFloat(context, {0});
            // The resolved axis is not used here; the call is made for its check, so that the run
            // can resolve the axis without one.
            normalizedAxis(context, axis, context.rank(0));
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [axis](RunContext& context) {
            const auto& x = context.input(0);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit split(x.shape(), d);
            const float* in = x.floats();
            float* out = context.output(0).floats();
            // Each line along the axis is normalised independently, so the lines can be shared out
            // among threads.
            const auto lines = split.outer * split.inner;
            const auto exp = accelerate::ActivationMaps::fastest().exp;
            parallelRanges(context.pool(), lines,
                           std::max<std::int64_t>(1, reductionGrain / std::max<std::int64_t>(split.length, 1)),
                           [&](std::int64_t begin, std::int64_t end) {
                               for (auto line = begin; line < end; ++line) {
                                   const auto base =
                                       (line / split.inner) * split.length * split.inner + line % split.inner;
                                   // The maximum is subtracted so that the largest exponent is 0
                                   // and no exponential overflows. For 1000, 1000 the shifted
                                   // values are 0, 0, their exponentials 1, 1 and the result 0.5,
                                   // 0.5.
                                   float top = -std::numeric_limits<float>::infinity();
                                   for (std::int64_t j = 0; j < split.length; ++j)
                                       top = std::max(top, in[base + j * split.inner]);
                                   // Contiguous lines (softmax over the last axis) by the vector loop.
                                   for (std::int64_t j = 0; j < split.length; ++j) {
                                       // When the values are contiguous only the shift is stored
                                       // here, and the vector exp below then works in place on the
                                       // output. Strided lines take std::exp one value at a time.
                                       const float shifted = in[base + j * split.inner] - top;
                                       out[base + j * split.inner] = split.inner == 1 ? shifted : std::exp(shifted);
                                   }
                                   if (split.inner == 1)
                                       exp(out + base, static_cast<std::size_t>(split.length), 0, out + base);
                                   // Because the largest shifted value is 0, the total of a finite
                                   // line is about 1 or more, and the division below is never by
                                   // zero.
                                   double total = 0;
                                   for (std::int64_t j = 0; j < split.length; ++j)
                                       total += out[base + j * split.inner];
                                   const auto scale = static_cast<float>(1.0 / total);
                                   for (std::int64_t j = 0; j < split.length; ++j)
                                       out[base + j * split.inner] *= scale;
                               }
                           });
        });
}

// For 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3, reverse gives 6, 5, 3, and both
// together give 5, 3, 0.
std::unique_ptr<const OpKernel> cumsumKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto axis = builder.integer("axis", 0);
    const auto exclusive = builder.flag("exclusive", false);
    const auto reverse = builder.flag("reverse", false);
    return makeKernel(
        [axis](ShapeContext& context) {
            normalizedAxis(context, axis, context.rank(0));
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            auto& out = context.output(0);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit split(x.shape(), d);
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* in = elementsOf<T>(x);
                T* into = elementsOf<T>(out);
                for (std::int64_t o = 0; o < split.outer; ++o) {
                    for (std::int64_t i = 0; i < split.inner; ++i) {
                        // The sum starts afresh for each line and is kept in double whatever the
                        // element type, so rounding to T affects the stored values but not the
                        // running sum.
                        double running = 0;
                        for (std::int64_t step = 0; step < split.length; ++step) {
                            // Reverse changes the order of the walk only: each sum is still stored
                            // at the position of its own element.
                            const auto j = reverse ? split.length - 1 - step : step;
                            const auto at = (o * split.length + j) * split.inner + i;
                            const double value = static_cast<double>(in[at]);
                            // Adding before the store includes the element itself, adding after it
                            // leaves the element out; exactly one of the two additions runs.
                            if (!exclusive) running += value;
                            into[at] = static_cast<T>(running);
                            if (exclusive) running += value;
                        }
                    }
                }
            });
        });
}

// The positions along one line of an axis, ordered by value (ties: the lower position first;
// NaN counts as the largest value).
void orderLine(const MilTensor& x, std::int64_t base, std::int64_t stride, std::int64_t length, bool ascending,
               std::vector<std::int64_t>& order) {
    // The vector belongs to the caller and is refilled for each line, so its memory is reused.
    order.resize(static_cast<std::size_t>(length));
    std::iota(order.begin(), order.end(), 0);
    // NaN needs its own rule because a plain comparison with it is false both ways, which breaks
    // the consistent ordering that the sort requires. For 3, NaN, 1 the ascending order is 2, 0, 1
    // and the descending one 1, 0, 2.
    const auto before = [&](std::int64_t a, std::int64_t b) {
        const double va = x.at(base + a * stride);
        const double vb = x.at(base + b * stride);
        if (std::isnan(va) || std::isnan(vb))
            return ascending ? (!std::isnan(va) && std::isnan(vb)) : (std::isnan(va) && !std::isnan(vb));
        return ascending ? va < vb : va > vb;
    };
    // Stability, together with the rising start positions, is what puts the lower position first
    // among equal values.
    std::stable_sort(order.begin(), order.end(), before);
}

std::unique_ptr<const OpKernel> topkKernel(OpBuilder& builder) {
    builder.requireOutputs(1, 2);
    builder.input("x");
    const auto kInput = builder.optionalInput("k");
    const auto axis = builder.integer("axis", -1);
    const auto ascending = builder.flag("ascending", false);
    builder.ignore("sort"); // results are always sorted, which an unsorted request allows
    const auto withIndices = builder.flag("return_indices", true);
    const auto dtype = builder.text("output_indices_dtype", std::string("int32"));
    if (dtype != "int32" && dtype != "uint16") builder.fail("gives indices of the unsupported type " + dtype);
    // The declared outputs must agree with return_indices, since the run writes to output 1
    // exactly when indices are requested.
    if (builder.outputCount() != (withIndices ? 2u : 1u)) builder.fail("declares another number of outputs");
    const auto indexType = *elementTypeFromName(dtype);
    return makeKernel(
        [=](ShapeContext& context) {
            auto shape = context.shape(0);
            const auto d = normalizedAxis(context, axis, shape.size());
            // The output size depends on k, so its value is required while shapes are worked out
            // and not only at run time. Without the input, k is 1.
            auto k = kInput ? context.requireValue(*kInput, "k").integers().at(0) : 1;
            // −1 asks for the whole axis. Zero also passes the check below and gives an empty
            // output.
            if (k == -1) k = shape[d];
            if (k < 0 || k > shape[d])
                context.fail("takes k = " + std::to_string(k) + " for an axis of " + std::to_string(shape[d]));
            shape[d] = k;
            context.setOutput(0, context.type(0), shape);
            if (withIndices) context.setOutput(1, indexType, shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            auto& values = context.output(0);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit in(x.shape(), d);
            // The two splits differ only along the axis, where the output has k entries, so the
            // run reads k from the output shape.
            const AxisSplit out(values.shape(), d);
            std::vector<std::int64_t> order;
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* from = elementsOf<T>(x);
                T* into = elementsOf<T>(values);
                for (std::int64_t o = 0; o < in.outer; ++o) {
                    for (std::int64_t i = 0; i < in.inner; ++i) {
                        const auto base = o * in.length * in.inner + i;
                        // The whole line is sorted and its first k positions are taken. For 4, 9,
                        // 7 with k = 2, descending, the order starts 1, 2 and the values are 9, 7.
                        orderLine(x, base, in.inner, in.length, ascending, order);
                        for (std::int64_t j = 0; j < out.length; ++j) {
                            // Input and output need separate indices because their lines have
                            // different lengths: base steps over in.length and at over out.length.
                            const auto at = (o * out.length + j) * out.inner + i;
                            into[at] = from[base + order[static_cast<std::size_t>(j)] * in.inner];
                            if (withIndices)
                                context.output(1).ints()[at] =
                                    static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
                        }
                    }
                }
            });
        },
        true);
}

// Sorts each line as top k does, but keeps all its positions and no values; the output is int32
// with the shape of the input.
std::unique_ptr<const OpKernel> argsortKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto axis = builder.integer("axis", -1);
    const auto ascending = builder.flag("ascending", false);
    return makeKernel(
        [axis](ShapeContext& context) {
            normalizedAxis(context, axis, context.rank(0));
            context.setOutput(0, MilElementType::int32, context.shape(0));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto d = axisOf(axis, x.rank());
            const AxisSplit split(x.shape(), d);
            auto* out = context.output(0).ints();
            std::vector<std::int64_t> order;
            for (std::int64_t o = 0; o < split.outer; ++o) {
                for (std::int64_t i = 0; i < split.inner; ++i) {
                    const auto base = o * split.length * split.inner + i;
                    orderLine(x, base, split.inner, split.length, ascending, order);
                    // Positions count along the axis from 0 and are not flat indices. They are
                    // stored with the same stride as the line they describe.
                    for (std::int64_t j = 0; j < split.length; ++j)
                        out[base + j * split.inner] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
                }
            }
        });
}

} // namespace

void registerReductionOps(OpRegistry& registry) {
    // Maps each operation name to the case that reduceKernel hands on to reduceRow, so a new
    // reduction needs an entry here and its handling there.
    const std::pair<const char*, Reduction> reductions[] = {
        {"reduce_sum", Reduction::sum},        {"reduce_mean", Reduction::mean},
        {"reduce_prod", Reduction::prod},      {"reduce_max", Reduction::max},
        {"reduce_min", Reduction::min},        {"reduce_sum_square", Reduction::sumSquare},
        {"reduce_l1_norm", Reduction::l1Norm}, {"reduce_l2_norm", Reduction::l2Norm},
        {"reduce_log_sum", Reduction::logSum}, {"reduce_log_sum_exp", Reduction::logSumExp},
    };
    for (const auto& entry : reductions) {
        // The value is copied and captured, so the registered function does not refer to the
        // table, which is gone once this function returns.
        const auto reduction = entry.second;
        registry.addKernel(entry.first, [reduction](OpBuilder& builder) { return reduceKernel(builder, reduction); });
    }
    registry.addKernel("reduce_argmax", [](OpBuilder& builder) { return argumentKernel(builder, true); });
    registry.addKernel("reduce_argmin", [](OpBuilder& builder) { return argumentKernel(builder, false); });
    registry.addKernel("softmax", softmaxKernel);
    registry.addKernel("cumsum", cumsumKernel);
    registry.addKernel("topk", topkKernel);
    registry.addKernel("argsort", argsortKernel);
}

} // namespace platform::coreml::mlprogram::ops
