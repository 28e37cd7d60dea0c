// Operations that move elements without computing: reshape, transpose, concat, split, stack,
// expand_dims, squeeze, tile, pad, the slices, and the makers of tensors (shape, fill, range_1d,
// band_part, one_hot).
#include "platform/coreml/mlprogram/ops/AxisPieces.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"
#include "platform/coreml/mlprogram/ops/SliceGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace platform::coreml::mlprogram::ops {
namespace {

// Both overloads adapt a context to the plain failure callback that the slice rules take. The
// callback holds the context by reference, so it must not outlive the call it is made for.
std::function<void(const std::string&)> failing(const ShapeContext& context) {
    return [&context](const std::string& what) { context.fail(what); };
}
std::function<void(const std::string&)> failing(const RunContext& context) {
    return [&context](const std::string& what) { context.fail(what); };
}

// ---- reshape ----

// The target shape of reshape: one -1 is inferred; a 0 copies an input dimension (iOS 15/16:
// the one at the same position when the ranks agree; iOS 17 on: the one at the same distance
// from the end, or 1 when there is none).
MilShape reshaped(const ShapeContext& context, const MilShape& input, std::vector<std::int64_t> target, int opset) {
    const auto inputCount = *elementCount(input, INT64_MAX);
    std::optional<std::size_t> inferred;
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto& dim = target[i];
        if (dim == 0) {
            if (opset >= 17) {
                // With input {2, 3, 4} and target {0, -1} at opset 17, the 0 is two from the end
                // and copies 3, and the -1 becomes 24 / 3 = 8. Below 17 the ranks differ here, so
                // the 0 stays a literal 0 and the count check decides.
                const auto fromEnd = target.size() - i;
                dim = fromEnd <= input.size() ? input[input.size() - fromEnd] : 1;
            } else if (target.size() == input.size()) {
                dim = input[i];
            }
        } else if (dim == -1) {
            if (inferred) context.fail("takes more than one -1 in its shape");
            inferred = i;
        } else if (dim < 0) {
            context.fail("takes the dimension " + std::to_string(dim));
        }
    }
    if (inferred) {
        // A placeholder of 1 makes the product cover just the other dimensions. For 24 elements
        // and {2, -1, 4} that is 8, leaving 3. A product of 0 is refused, since it would divide by
        // zero and any size would fit.
        target[*inferred] = 1;
        const auto known = elementCount(target, INT64_MAX);
        if (!known || *known == 0 || inputCount % *known != 0)
            context.fail("cannot infer the -1 of " + describe(target) + " for " + describe(input));
        target[*inferred] = inputCount / *known;
    }
    // A target whose count cannot be given compares as an empty optional, which differs from any
    // number, so it is refused here as well.
    if (elementCount(target, INT64_MAX) != inputCount)
        context.fail("cannot reshape " + describe(input) + " to " + describe(target));
    return target;
}

// A reshape has a shaping function and no run function of its own. The target must be known while
// shaping, because the output shape comes from its contents and not from its dimensions.
std::unique_ptr<const OpKernel> reshapeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("shape");
    const int opset = builder.opset();
    return makeViewKernel([opset](ShapeContext& context) {
        const auto target = context.requireValue(1, "its shape").integers();
        context.setOutput(0, context.type(0), reshaped(context, context.shape(0), target, opset));
    });
}

// ---- transpose ----

std::unique_ptr<const OpKernel> transposeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto perm = builder.integers("perm");
    return makeKernel(
        [perm](ShapeContext& context) {
            const auto rank = context.rank(0);
            if (perm.size() != rank) context.fail("takes a permutation of " + std::to_string(perm.size()) + " axes");
            // Duplicates are looked for after normalizing, so that 1 and -1 clash at rank 2. With
            // the length check above, this makes perm a true permutation.
            std::set<std::size_t> seen;
            MilShape shape;
            for (const auto axis : perm) {
                const auto d = normalizedAxis(context, axis, rank);
                if (!seen.insert(d).second) context.fail("takes the axis " + std::to_string(axis) + " twice");
                // Output dimension i takes the size of input axis perm[i]: {2, 3, 4} with perm {2,
                // 0, 1} becomes {4, 2, 3}.
                shape.push_back(context.shape(0)[d]);
            }
            context.setOutput(0, context.type(0), shape);
        },
        [perm](RunContext& context) {
            const auto& x = context.input(0);
            std::vector<std::size_t> axes;
            axes.reserve(perm.size());
            // Shaping has already checked the axes against this rank, so here they are just
            // converted from their possibly negative form.
            for (const auto axis : perm)
                axes.push_back(axisOf(axis, x.rank()));
            // The generic lambda is instantiated per storage type. The tag serves for its type
            // alone, which picks the element pointers on both sides; input and output therefore
            // need the same storage.
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                permute(context.pool(), elementsOf<T>(x), x.shape(), axes, elementsOf<T>(context.output(0)));
            });
        },
        true);
}

// ---- concat, split, stack ----

void requireSameStorage(const ShapeContext& context, const std::vector<std::size_t>& inputs) {
    // The storage used for computing is compared, not the declared type, because join copies
    // elements through pointers of one type. Declared types that share a storage can be joined.
    for (const auto k : inputs) {
        if (MilTensor::computingStorage(context.type(k)) != MilTensor::computingStorage(context.type(inputs[0])))
            context.fail("joins tensors of " + typeName(context.type(inputs[0])) + " and " + typeName(context.type(k)));
    }
}

// Joins the inputs `values` along axis d of the output: one after another, or with `interleave`
// element by element (element j of input n goes to position j · count + n along the axis, as a
// stack along a new axis after d lays them); with `newAxis` each input is one slice of a new axis
// d (stack).
void join(RunContext& context, const std::vector<std::size_t>& values, std::size_t d, bool interleave, bool newAxis) {
    auto& out = context.output(0);
    // The split views the output as outer × length × inner, where length is the size of axis d and
    // inner the number of elements below one step along it.
    const AxisSplit whole(out.shape(), d);
    std::vector<std::int64_t> runs;
    runs.reserve(values.size());
    // A run is what one input adds to one row. Joining {2, 3, 4} and {2, 5, 4} on axis 1 has inner
    // 4, so the runs are 12 and 20 elements. A stacked or interleaved input adds a single step
    // along the axis, which is inner elements.
    for (const auto k : values)
        runs.push_back((newAxis || interleave ? 1 : AxisSplit(context.input(k).shape(), d).length) * whole.inner);
    // Interleaving starts a new row after one step from each input. Two inputs of {2, 3, 4} on
    // axis 1 make {2, 6, 4}, so there are 2 · 6 / 2 = 6 rows of two runs of 4. The division is
    // exact because shaping demands equal lengths along the axis when interleaving.
    const auto rows = interleave ? whole.outer * whole.length / static_cast<std::int64_t>(values.size()) : whole.outer;
    const AxisPieces pieces(rows, std::move(runs));
    withElementType(out.storage(), [&](auto tag) {
        using T = decltype(tag);
        // The pointers must stand in the same order as the runs, since the two lists are matched
        // by position.
        std::vector<const T*> from;
        from.reserve(values.size());
        for (const auto k : values)
            from.push_back(elementsOf<T>(context.input(k)));
        pieces.join(context.pool(), from, elementsOf<T>(out));
    });
}

// Joins inputs along an existing axis. It keeps the inputs as indices and the axis as the program
// gave it, possibly negative, because the rank is known only once shapes are. At least one input
// is needed: the first sets the type and the shape the others are held to.
class ConcatKernel final : public OpKernel {
public:
    ConcatKernel(std::vector<std::size_t> values, std::int64_t axis, bool interleave)
        : values_(std::move(values)), axis_(axis), interleave_(interleave) {}

    void inferShapes(ShapeContext& context) const override {
        requireSameStorage(context, values_);
        auto shape = context.shape(values_[0]);
        const auto d = normalizedAxis(context, axis_, shape.size());
        std::int64_t total = 0;
        for (const auto k : values_) {
            const auto& each = context.shape(k);
            // Ranks are compared first, so the loop never indexes past the shorter shape. Along
            // the joined axis sizes may differ, except when interleaving, which takes one step
            // from each input in turn.
            bool fits = each.size() == shape.size();
            for (std::size_t i = 0; fits && i < each.size(); ++i)
                fits = i == d ? (!interleave_ || each[i] == shape[i]) : each[i] == shape[i];
            if (!fits) context.fail("joins " + describe(shape) + " with " + describe(each));
            total += each[d];
        }
        // The total is stored after the loop, because the loop still compares each input with the
        // first one's own size along d.
        shape[d] = total;
        context.setOutput(0, context.type(values_[0]), shape);
    }

    void run(RunContext& context) const override {
        join(context, values_, axisOf(axis_, context.output(0).rank()), interleave_, false);
    }

    // Elements are moved unchanged, so values that were already rounded to half precision stay so
    // without another pass.
    bool roundsHalfResults() const override { return true; }
    // Interleaved inputs do not lie one after another along the axis, so no join axis is reported
    // for them. Otherwise the axis is returned as given and may be negative.
    std::optional<std::int64_t> joinAxis() const override {
        return interleave_ ? std::nullopt : std::optional<std::int64_t>(axis_);
    }

private:
    std::vector<std::size_t> values_;
    std::int64_t axis_;
    bool interleave_;
};

std::unique_ptr<const OpKernel> concatKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto values = builder.inputList("values");
    const auto axis = builder.integer("axis");
    const auto interleave = builder.flag("interleave", false);
    return std::make_unique<ConcatKernel>(values, axis, interleave);
}

// Cuts one input into consecutive parts along an axis, the reverse of a plain concat. An empty
// size list stands for equal parts, one per output; otherwise the list has one entry per output,
// which its builder function checks.
class SplitKernel final : public OpKernel {
public:
    SplitKernel(std::int64_t axis, std::size_t outputs, std::vector<std::int64_t> sizes)
        : axis_(axis), outputs_(outputs), sizes_(std::move(sizes)) {}

    void inferShapes(ShapeContext& context) const override {
        const auto d = normalizedAxis(context, axis_, context.rank(0));
        const auto length = context.shape(0)[d];
        std::vector<std::int64_t> lengths = sizes_;
        if (lengths.empty()) {
            const auto n = static_cast<std::int64_t>(outputs_);
            // A length of 12 over 3 outputs gives parts of 4, while 10 over 3 is refused. The
            // divisor is at least 1, since the operation must have an output.
            if (length % n != 0)
                context.fail("cannot split " + std::to_string(length) + " into " + std::to_string(n) + " equal parts");
            lengths.assign(outputs_, length / n);
        }
        std::int64_t total = 0;
        // Negative sizes need a check of their own: 5 and -1 would add up to a length of 4 and
        // pass the comparison below. A size of 0 is allowed and gives an empty part.
        for (const auto l : lengths) {
            if (l < 0) context.fail("takes a negative split size");
            total += l;
        }
        if (total != length) context.fail("takes split sizes that do not add up to " + std::to_string(length));
        for (std::size_t j = 0; j < outputs_; ++j) {
            auto shape = context.shape(0);
            shape[d] = lengths[j];
            context.setOutput(j, context.type(0), shape);
        }
    }

    void run(RunContext& context) const override {
        const auto& x = context.input(0);
        const auto d = axisOf(axis_, x.rank());
        const AxisSplit whole(x.shape(), d);
        std::vector<std::int64_t> runs;
        runs.reserve(outputs_);
        // The part sizes are read back from the output shapes that shaping set, so the equal and
        // the listed case are the same here. Splitting {2, 6, 4} on axis 1 into 2 and 4 gives runs
        // of 8 and 16 elements in each of 2 rows.
        for (std::size_t j = 0; j < outputs_; ++j)
            runs.push_back(context.output(j).shape()[d] * whole.inner);
        const AxisPieces pieces(whole.outer, std::move(runs));
        withElementType(x.storage(), [&](auto tag) {
            using T = decltype(tag);
            std::vector<T*> into;
            into.reserve(outputs_);
            for (std::size_t j = 0; j < outputs_; ++j)
                into.push_back(elementsOf<T>(context.output(j)));
            pieces.split(context.pool(), elementsOf<T>(x), into);
        });
    }

    bool roundsHalfResults() const override { return true; }
    std::optional<std::int64_t> splitAxis() const override { return axis_; }

private:
    std::int64_t axis_;
    std::size_t outputs_;
    std::vector<std::int64_t> sizes_;
};

std::unique_ptr<const OpKernel> splitKernel(OpBuilder& builder) {
    builder.requireOutputs(1, SIZE_MAX);
    builder.input("x");
    const auto axis = builder.integer("axis");
    const auto outputs = builder.outputCount();
    std::vector<std::int64_t> sizes;
    if (builder.has("split_sizes")) sizes = builder.integers("split_sizes");
    // The number of parts defaults to the number of outputs, so leaving it out passes the check.
    // It is not compared when split sizes are given, as those are checked against the outputs
    // themselves.
    const auto parts = builder.integer("num_splits", static_cast<std::int64_t>(outputs));
    if (sizes.empty() && parts != static_cast<std::int64_t>(outputs))
        builder.fail("declares another number of outputs");
    if (!sizes.empty() && sizes.size() != outputs) builder.fail("takes split sizes for another number of outputs");
    return std::make_unique<SplitKernel>(axis, outputs, sizes);
}

std::unique_ptr<const OpKernel> stackKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto values = builder.inputList("values");
    const auto axis = builder.integer("axis");
    return makeKernel(
        [=](ShapeContext& context) {
            requireSameStorage(context, values);
            auto shape = context.shape(values[0]);
            for (const auto k : values) {
                if (context.shape(k) != shape) context.fail("stacks tensors of different shapes");
            }
            // The extra 1 counts the axis in the output's rank, so the new axis may also come
            // last. Five tensors of {3, 4} stacked on axis -1 give {3, 4, 5}. The run resolves the
            // axis against the output's rank and so finds the same position.
            const auto d = normalizedAxis(context, axis, shape.size(), 1);
            shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(d), static_cast<std::int64_t>(values.size()));
            context.setOutput(0, context.type(values[0]), shape);
        },
        [=](RunContext& context) { join(context, values, axisOf(axis, context.output(0).rank()), false, true); }, true);
}

// ---- expand_dims, squeeze ----

std::unique_ptr<const OpKernel> expandDimsKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto axes = builder.integers("axes");
    return makeViewKernel([axes](ShapeContext& context) {
        // Axes name positions in the output, not in the input. For {3, 4} with axes 0 and -1 the
        // output rank is 4 and the result {1, 3, 4, 1}.
        const auto rank = context.rank(0) + axes.size();
        std::vector<bool> inserted(rank, false);
        for (const auto axis : axes) {
            const auto d = normalizedAxis(context, axis, rank);
            // A repeated axis would leave more unmarked positions than the input has dimensions,
            // and the copy below would read past the input's shape.
            if (inserted[d]) context.fail("takes the axis " + std::to_string(axis) + " twice");
            inserted[d] = true;
        }
        MilShape shape;
        std::size_t next = 0;
        for (std::size_t d = 0; d < rank; ++d)
            shape.push_back(inserted[d] ? 1 : context.shape(0)[next++]);
        context.setOutput(0, context.type(0), shape);
    });
}

std::unique_ptr<const OpKernel> squeezeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    // The optional tells a missing list from an empty one: without axes every dimension of size 1
    // goes, while an empty list drops none.
    std::optional<std::vector<std::int64_t>> axes;
    if (builder.has("axes")) axes = builder.integers("axes");
    return makeViewKernel([axes](ShapeContext& context) {
        const auto& input = context.shape(0);
        // For {1, 3, 1, 4}, no axes gives {3, 4}, and axes 0 and 1 give {3, 1, 4}. Naming an axis
        // twice does no harm, since it sets the same mark again.
        std::vector<bool> drop(input.size(), !axes);
        if (axes) {
            for (const auto axis : *axes)
                drop[normalizedAxis(context, axis, input.size())] = true;
        }
        MilShape shape;
        for (std::size_t d = 0; d < input.size(); ++d) {
            // Listed dimensions larger than 1 stay, as PyTorch's squeeze keeps them.
            if (!drop[d] || input[d] != 1) shape.push_back(input[d]);
        }
        context.setOutput(0, context.type(0), shape);
    });
}

// ---- tile, pad ----

// Elements of a part of a tile split over the pool.
constexpr std::int64_t tileGrain = 1 << 15;

// The rows [begin, end) along the last axis of a tile of x (shape `in`, rank >= 1) to `out`:
// each is the input row its coordinates name modulo the input's shape, repeated.
template <class T>
void tileRows(const T* from, const MilShape& in, T* into, const MilShape& out, std::int64_t begin, std::int64_t end) {
    const auto rank = in.size();
    const auto inStrides = stridesOf(in);
    const auto outStrides = stridesOf(out);
    const auto inRow = in.back();
    const auto outRow = out.back();
    for (auto row = begin; row < end; ++row) {
        std::int64_t source = 0;
        // row · outRow is the flat index of the row's first element, from which each coordinate is
        // taken and wrapped to the input. For {2, 3} tiled to {4, 6}, row 3 has the coordinate 3,
        // which wraps to 1, so the source starts at element 3. The last axis is left out because
        // the copy loop below repeats it.
        for (std::size_t d = 0; d + 1 < rank; ++d)
            source += (row * outRow / outStrides[d] % out[d] % in[d]) * inStrides[d];
        T* target = into + row * outRow;
        // Shaping makes outRow a multiple of inRow, so the last copy ends exactly at the row's
        // end. An inRow of 0 would loop forever, but then the output is empty and the run returns
        // before it gets here.
        for (std::int64_t at = 0; at < outRow; at += inRow)
            std::copy_n(from + source, inRow, target + at);
    }
}

// Adds the repeatsInput answer to a kernel made of two functions. It is a template because the
// lambdas it wraps have types of their own, which the base stores as they are named here.
template <class Infer, class Run> class TileKernel final : public FunctionKernel<Infer, Run> {
public:
    TileKernel(Infer infer, Run run) : FunctionKernel<Infer, Run>(std::move(infer), std::move(run), true) {}
    bool repeatsInput() const override { return true; }
};

std::unique_ptr<const OpKernel> tileKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("reps");
    auto infer = [](ShapeContext& context) {
        const auto reps = context.requireValue(1, "its repetitions").integers();
        if (reps.size() != context.rank(0)) context.fail("needs one repetition per dimension");
        MilShape shape = context.shape(0);
        for (std::size_t d = 0; d < shape.size(); ++d) {
            if (reps[d] < 0) context.fail("takes a negative repetition");
            // The limit is divided rather than the dimension multiplied, so the test cannot
            // overflow itself. A dimension of 0 skips it, as it would divide by zero and its
            // product is 0 whatever the repetition.
            if (shape[d] != 0 && reps[d] > INT64_MAX / 8 / shape[d]) context.fail("would make too large a tensor");
            shape[d] *= reps[d];
        }
        context.setOutput(0, context.type(0), shape);
    };
    auto run = [](RunContext& context) {
        const auto& x = context.input(0);
        auto& out = context.output(0);
        // An empty output may have a last dimension of 0, by which the row count below would be
        // divided.
        if (out.count() == 0) return;
        // A scalar has no last axis to take rows from, and its tile is the one element itself.
        if (x.rank() == 0) return x.copyInto(out);
        const auto rowLength = out.shape().back();
        withElementType(x.storage(), [&](auto tag) {
            using T = decltype(tag);
            const T* from = elementsOf<T>(x);
            T* into = elementsOf<T>(out);
            // The grain is turned from elements into rows: rows of 1024 elements go 32 to a part.
            // Rows longer than the grain would give 0, hence the minimum of 1. Ranges write
            // separate rows, so the parts need no locking.
            parallelRanges(context.pool(), out.count() / rowLength, std::max<std::int64_t>(1, tileGrain / rowLength),
                           [&](std::int64_t begin, std::int64_t end) {
                               tileRows(from, x.shape(), into, out.shape(), begin, end);
                           });
        });
    };
    return std::make_unique<TileKernel<decltype(infer), decltype(run)>>(std::move(infer), std::move(run));
}

// The ways to find a value outside the input: a fixed value, the input mirrored around its edge
// element, or the edge element repeated.
enum class PadMode : std::uint8_t { constant, reflect, replicate };

std::unique_ptr<const OpKernel> padKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("pad");
    const auto modeName = builder.text("mode", std::string("constant"));
    const auto fill = builder.real("constant_val", 0.0);
    PadMode mode = PadMode::constant;
    if (modeName == "reflect")
        mode = PadMode::reflect;
    else if (modeName == "replicate")
        mode = PadMode::replicate;
    else if (modeName != "constant")
        builder.fail("takes the unknown mode " + modeName);
    // The amounts before and after each dimension (all of them), from the pad list of the last N.
    const auto amounts = [](const ShapeContext& context) {
        const auto pad = context.requireValue(1, "its padding").integers();
        const auto rank = context.rank(0);
        if (pad.size() % 2 != 0 || pad.size() / 2 > rank) context.fail("needs two pad amounts per padded dimension");
        // The list covers the last dimensions, so it is copied to the tail and the leading ones
        // keep 0. At rank 4 the list {1, 2, 3, 4} becomes {0, 0, 0, 0, 1, 2, 3, 4}: dimension 2
        // gets 1 and 2, dimension 3 gets 3 and 4.
        std::vector<std::int64_t> full(2 * rank, 0);
        std::copy(pad.begin(), pad.end(), full.end() - static_cast<std::ptrdiff_t>(pad.size()));
        return full;
    };
    return makeKernel(
        [=](ShapeContext& context) {
            const auto full = amounts(context);
            MilShape shape = context.shape(0);
            for (std::size_t d = 0; d < shape.size(); ++d) {
                const auto before = full[2 * d];
                const auto after = full[2 * d + 1];
                // Mirroring does not repeat the edge element, so a dimension of 4 can supply at
                // most 3 elements on a side. This bound lets the run reflect an index once and be
                // sure it lands inside. Dimensions of size 0 are refused in both copying modes,
                // even without padding, as they have no element to copy.
                const auto limit = mode == PadMode::reflect     ? shape[d] - 1
                                   : mode == PadMode::replicate ? shape[d]
                                                                : INT32_MAX;
                if (before < 0 || after < 0 || before > limit || after > limit ||
                    (mode != PadMode::constant && shape[d] == 0))
                    context.fail("cannot pad dimension " + std::to_string(d) + " of size " + std::to_string(shape[d]) +
                                 " by " + std::to_string(before) + " and " + std::to_string(after) + " in mode " +
                                 modeName);
                shape[d] += before + after;
            }
            context.setOutput(0, context.type(0), shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            auto& out = context.output(0);
            const auto rank = x.rank();
            const auto pad = context.input(1).integers();
            const auto listed = pad.size() / 2;
            std::vector<std::int64_t> before(rank, 0);
            // Only the amounts before are needed, since the output's shape already contains those
            // after. At rank 4 with two listed dimensions, d = 2 reads pad[0] and d = 3 reads
            // pad[2]; the dimensions before them keep 0.
            for (std::size_t d = rank - listed; d < rank; ++d)
                before[d] = pad[2 * (d + listed - rank)];
            const auto inStrides = stridesOf(x.shape());
            const auto outStrides = stridesOf(out.shape());
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* from = elementsOf<T>(x);
                T* into = elementsOf<T>(out);
                for (std::int64_t o = 0; o < out.count(); ++o) {
                    std::int64_t source = 0;
                    bool outside = false;
                    for (std::size_t d = 0; d < rank; ++d) {
                        // The output coordinate along d, shifted so that 0 is the input's first
                        // element. Negative values lie in the padding before it, and values from
                        // size upward in the padding after it.
                        auto i = (o / outStrides[d]) % out.shape()[d] - before[d];
                        const auto size = x.shape()[d];
                        if (i < 0 || i >= size) {
                            // One coordinate outside is enough to make the element padding. The
                            // source index is then left incomplete, which is harmless because it
                            // is not read.
                            if (mode == PadMode::constant) {
                                outside = true;
                                break;
                            }
                            // With elements a b c and 2 on each side, reflect gives c b a b c b a:
                            // index -2 becomes 2, and index 3 becomes 2 · 2 - 3 = 1. Replicate
                            // clamps to the edges and gives a a a b c c c.
                            if (mode == PadMode::reflect)
                                i = i < 0 ? -i : 2 * (size - 1) - i;
                            else
                                i = std::clamp<std::int64_t>(i, 0, size - 1);
                        }
                        source += i * inStrides[d];
                    }
                    into[o] = outside ? static_cast<T>(fill) : from[source];
                }
            });
        },
        mode != PadMode::constant);
}

// ---- slices ----

// How a slice operation finds its geometry from x's shape and its two bound lists.
using SliceRule =
    std::function<SliceGeometry(const MilShape&, const std::vector<std::int64_t>&, const std::vector<std::int64_t>&,
                                const std::function<void(const std::string&)>&)>;

// Inputs x, then the two bound lists, which must be known before the run (they give the shape).
class SliceKernel final : public OpKernel {
public:
    explicit SliceKernel(SliceRule rule) : rule_(std::move(rule)) {}

    void inferShapes(ShapeContext& context) const override {
        const auto slice = rule_(context.shape(0), context.requireValue(1, "its begin").integers(),
                                 context.requireValue(2, "its end or size").integers(), failing(context));
        context.setOutput(0, context.type(0), slice.shape());
    }

    void run(RunContext& context) const override {
        const auto& x = context.input(0);
        // The geometry is worked out again by the same rule from the same inputs as while shaping,
        // so it matches the output's shape. The kernel is const and keeps nothing from one call to
        // the next.
        const auto slice = rule_(x.shape(), context.input(1).integers(), context.input(2).integers(), failing(context));
        withElementType(x.storage(), [&](auto tag) {
            using T = decltype(tag);
            slice.copy(context.pool(), elementsOf<T>(x), x.shape(), elementsOf<T>(context.output(0)));
        });
    }

    bool roundsHalfResults() const override { return true; }

    // Tells whether the slice is one contiguous range of the last axis with everything else whole,
    // and returns its begin and exclusive end. For {2, 8}, begin {0, 3} and end {2, 6} give 3 and
    // 6, while begin {1, 3} gives nothing because it cuts the first axis too.
    std::optional<std::pair<std::int64_t, std::int64_t>>
    lastAxisRange(const MilShape& shape, const std::vector<const MilTensor*>& known) const override {
        // Entries may be null where an input's value is not known; without both bound lists there
        // is no answer.
        if (shape.empty() || known.size() < 3 || !known[1] || !known[2]) return std::nullopt;
        // This is a question about a slice and not a run of it, so bounds that the rule refuses
        // must give no answer instead of a failure. Throwing a local type leaves the rule at once
        // and cannot be confused with other exceptions, which pass through.
        struct Refused {};
        SliceGeometry slice;
        try {
            slice =
                rule_(shape, known[1]->integers(), known[2]->integers(), [](const std::string&) { throw Refused{}; });
        } catch (const Refused&) {
            return std::nullopt;
        }
        const auto last = shape.size() - 1;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            // A squeezed axis would change the rank, and a stride other than 1 would skip or
            // reverse elements; neither can be told by a begin and an end alone.
            if (slice.squeezed[d] || slice.strides[d] != 1) return std::nullopt;
            if (d < last && (slice.starts[d] != 0 || slice.lengths[d] != shape[d])) return std::nullopt;
        }
        return std::pair{slice.starts[last], slice.starts[last] + slice.lengths[last]};
    }

private:
    SliceRule rule_;
};

std::unique_ptr<const OpKernel> sliceKernel(const SliceRule& rule) { return std::make_unique<SliceKernel>(rule); }

std::unique_ptr<const OpKernel> sliceByIndexKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("begin");
    builder.input("end");
    const auto stride = builder.integers("stride", std::vector<std::int64_t>{});
    const auto beginMask = builder.flags("begin_mask", std::vector<bool>{});
    const auto endMask = builder.flags("end_mask", std::vector<bool>{});
    const auto squeezeMask = builder.flags("squeeze_mask", std::vector<bool>{});
    // Stride and masks are fixed when the kernel is built and captured by value, while shape and
    // bounds arrive with each call. A missing stride or mask is passed on as an empty list.
    return sliceKernel([=](const MilShape& shape, const std::vector<std::int64_t>& begin,
                           const std::vector<std::int64_t>& end, const std::function<void(const std::string&)>& fail) {
        return SliceGeometry::byIndex(shape, begin, end, stride, beginMask, endMask, squeezeMask, fail);
    });
}

std::unique_ptr<const OpKernel> sliceBySizeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("begin");
    builder.input("size");
    // The size rule already has the signature of a SliceRule, so it is passed directly; its second
    // list holds sizes instead of ends.
    return sliceKernel(SliceGeometry::bySize);
}

// The slice is found while running, so its bounds may come from the program's inputs.
std::unique_ptr<const OpKernel> sliceUpdateKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    builder.input("update");
    builder.input("begin");
    builder.input("end");
    const auto stride = builder.integers("stride", std::vector<std::int64_t>{});
    const auto beginMask = builder.flags("begin_mask", std::vector<bool>{});
    const auto endMask = builder.flags("end_mask", std::vector<bool>{});
    const auto squeezeMask = builder.flags("squeeze_mask", std::vector<bool>{});
    return makeKernel(
        [](ShapeContext& context) {
            // The update is written through pointers of x's element type, so both must share a
            // storage. Its shape cannot be checked yet, because the bounds may not be known until
            // the run.
            if (MilTensor::computingStorage(context.type(0)) != MilTensor::computingStorage(context.type(1)))
                context.fail("writes an update of another type");
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& update = context.input(1);
            const auto slice =
                SliceGeometry::byIndex(x.shape(), context.input(2).integers(), context.input(3).integers(), stride,
                                       beginMask, endMask, squeezeMask, failing(context));
            // The shapes must be equal, without broadcasting, as the write takes its elements from
            // the update by the slice's geometry. The check comes before the output is touched.
            if (slice.shape() != update.shape())
                context.fail("writes an update of shape " + describe(update.shape()) + " into a slice of shape " +
                             describe(slice.shape()));
            // The copy must come first: the slice then overwrites its part, whereas copying
            // afterwards would erase the update.
            copyTensor(context.pool(), x, context.output(0));
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                slice.write(elementsOf<T>(context.output(0)), x.shape(), elementsOf<T>(update));
            });
        },
        true);
}

// ---- shape, fill, range_1d, band_part, one_hot ----

MilTensor integerVector(const std::vector<std::int64_t>& values) {
    // Makes a tensor of rank 1, narrowing the values to int32. An empty list gives a tensor of
    // shape {0}, which is how the shape of a scalar comes out.
    MilTensor tensor(MilElementType::int32, {static_cast<std::int64_t>(values.size())});
    for (std::size_t i = 0; i < values.size(); ++i)
        tensor.ints()[i] = static_cast<std::int32_t>(values[i]);
    return tensor;
}

std::unique_ptr<const OpKernel> shapeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    // The result depends on x's shape alone, so it is set as a known value while shaping. Later
    // operations can then use it as a shape themselves, and the run has nothing left to do.
    return makeKernel([](ShapeContext& context) { context.setOutputValue(0, integerVector(context.shape(0))); },
                      [](RunContext&) {});
}

// The input index is read only when hasValue is set, so callers without a value may pass any
// index. The value goes through double and is converted once to the output's element type.
void fillWith(RunContext& context, std::size_t valueInput, bool hasValue) {
    auto& out = context.output(0);
    const double value = hasValue ? context.input(valueInput).at(0) : 0.0;
    withElementType(out.storage(), [&](auto tag) {
        using T = decltype(tag);
        std::fill_n(elementsOf<T>(out), out.count(), static_cast<T>(value));
    });
}

std::unique_ptr<const OpKernel> fillKernel(OpBuilder& builder, bool like) {
    builder.requireOutputs(1);
    builder.input(like ? "ref_tensor" : "shape");
    const auto value = builder.optionalInput("value");
    return makeKernel(
        [like, value](ShapeContext& context) {
            // The value sets the result's type, and without one the output is fp32 zeros. For a
            // fill like another tensor the reference gives only its shape, not its type.
            const auto type = value ? context.type(*value) : MilElementType::fp32;
            if (value && context.shape(*value).size() > 1) context.fail("fills with a value that is not a scalar");
            // Returning here keeps the reference's contents from being required; the plain fill
            // below does need the contents of input 0, as they are the shape.
            if (like) return context.setOutput(0, type, context.shape(0));
            const auto shape = context.requireValue(0, "its shape").integers();
            context.setOutput(0, type, shape);
        },
        [value](RunContext& context) { fillWith(context, value.value_or(0), value.has_value()); });
}

std::unique_ptr<const OpKernel> rangeKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("end");
    builder.input("start");
    builder.input("step");
    return makeKernel(
        [](ShapeContext& context) {
            // The inputs are registered as end, start, step, so index 0 is the end and index 1 the
            // start.
            const auto end = context.requireValue(0, "its end").at(0);
            const auto start = context.requireValue(1, "its start").at(0);
            const auto step = context.requireValue(2, "its step").at(0);
            if (!(step != 0) || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
                context.fail("needs finite bounds and a step other than 0");
            // The end is exclusive: from 1 to 8 by 3 is ceil(7 / 3) = 3 elements, namely 1, 4 and
            // 7. A step that leads away from the end gives a negative quotient, which becomes an
            // empty range.
            const auto length = std::max(0.0, std::ceil((end - start) / step));
            // The limit lies below 2^53, up to which a double holds whole numbers exactly, so the
            // conversion to an integer loses nothing. It also stops a quotient that overflowed to
            // infinity.
            if (length > 9.0e15) context.fail("would make too long a range");
            context.setOutput(0, context.type(1), {static_cast<std::int64_t>(length)});
        },
        [](RunContext& context) {
            auto& out = context.output(0);
            const auto start = context.input(1).at(0);
            const auto step = context.input(2).at(0);
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                T* into = elementsOf<T>(out);
                // Each element is computed from its index instead of adding the step repeatedly,
                // so rounding errors do not build up along the range.
                for (std::int64_t i = 0; i < out.count(); ++i)
                    into[i] = static_cast<T>(start + static_cast<double>(i) * step);
            });
        });
}

// The row-major indices of x's nonzero elements, one row of rank(x) coordinates each: a size
// that only x's contents give, so its result is made while shaping.
std::unique_ptr<const OpKernel> nonZeroKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    return makeKernel(
        [](ShapeContext& context) {
            const auto& x = context.requireValue(0, "its contents");
            // A first pass counts the nonzero elements to size the result, and a second fills it.
            // Both must use the same test, or the second would write another number of rows than
            // were allocated. A NaN counts as nonzero in both.
            std::int64_t found = 0;
            for (std::int64_t k = 0; k < x.count(); ++k)
                found += x.at(k) != 0;
            const auto rank = static_cast<std::int64_t>(x.rank());
            context.setOutput(0, MilElementType::int32, {found, rank}); // checks the size first
            MilTensor indices(MilElementType::int32, {found, rank});
            std::int32_t* into = indices.ints();
            for (std::int64_t k = 0; k < x.count(); ++k) {
                if (x.at(k) == 0) continue;
                auto rest = k;
                // Coordinates are peeled off from the last axis backwards. In a {2, 3} tensor,
                // element 4 gives 4 % 3 = 1 for the last axis and then 4 / 3 = 1 for the first, so
                // its row is 1, 1.
                for (auto d = rank - 1; d >= 0; --d) {
                    const auto dim = x.shape()[static_cast<std::size_t>(d)];
                    into[d] = static_cast<std::int32_t>(rest % dim);
                    rest /= dim;
                }
                into += rank;
            }
            context.setOutputValue(0, std::move(indices));
        },
        [](RunContext&) {});
}

std::unique_ptr<const OpKernel> bandPartKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    // A negative bound puts no limit on its side, so with both defaults the tensor is copied
    // unchanged.
    const auto lower = builder.integer("lower", -1);
    const auto upper = builder.integer("upper", -1);
    return makeKernel(
        [](ShapeContext& context) {
            if (context.rank(0) < 2) context.fail("needs a tensor of rank 2 or more");
            context.setOutput(0, context.type(0), context.shape(0));
        },
        [lower, upper](RunContext& context) {
            const auto& x = context.input(0);
            const auto rows = x.shape()[x.rank() - 2];
            const auto columns = x.shape()[x.rank() - 1];
            withElementType(x.storage(), [&](auto tag) {
                using T = decltype(tag);
                const T* from = elementsOf<T>(x);
                T* into = elementsOf<T>(context.output(0));
                for (std::int64_t i = 0; i < x.count(); ++i) {
                    // Taking the row modulo the row count drops the leading dimensions, so each
                    // matrix of a batch gets the same band. An empty tensor never enters the loop,
                    // so neither divisor is 0 here.
                    const auto m = (i / columns) % rows;
                    const auto n = i % columns;
                    // m - n is the distance below the diagonal and n - m the distance above it.
                    // With lower 1 and upper 0, the element at row 2, column 0 is 2 below and
                    // becomes 0, while row 1, column 0 is kept. Lower 0 with upper -1 keeps the
                    // upper triangle.
                    const bool kept = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                    into[i] = kept ? from[i] : T{};
                }
            });
        },
        true);
}

std::unique_ptr<const OpKernel> oneHotKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("indices");
    builder.input("one_hot_vector_size");
    const auto axis = builder.integer("axis", -1);
    const auto onValue = builder.optionalInput("on_value");
    const auto offValue = builder.optionalInput("off_value");
    return makeKernel(
        [=](ShapeContext& context) {
            if (!isInteger(context.type(0))) context.fail("needs integer indices");
            const auto size = context.requireValue(1, "its vector size").integers().at(0);
            if (size < 0) context.fail("takes a negative vector size");
            auto shape = context.shape(0);
            // The axis counts in the output's rank, one more than that of the indices. Indices of
            // {2, 3} with size 5 give {2, 3, 5} on the default axis and {5, 2, 3} on axis 0.
            const auto d = normalizedAxis(context, axis, shape.size(), 1);
            shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(d), size);
            // The on value alone decides the type, int32 when it is missing; an off value of
            // another type is converted to it.
            context.setOutput(0, onValue ? context.type(*onValue) : MilElementType::int32, shape);
        },
        [=](RunContext& context) {
            const auto& indices = context.input(0);
            auto& out = context.output(0);
            const auto d = axisOf(axis, out.rank());
            const AxisSplit split(out.shape(), d);
            const double on = onValue ? context.input(*onValue).at(0) : 1.0;
            const double off = offValue ? context.input(*offValue).at(0) : 0.0;
            withElementType(out.storage(), [&](auto tag) {
                using T = decltype(tag);
                T* into = elementsOf<T>(out);
                for (std::int64_t o = 0; o < split.outer; ++o) {
                    for (std::int64_t c = 0; c < split.length; ++c) {
                        for (std::int64_t i = 0; i < split.inner; ++i) {
                            // The indices have no axis d, so their position is the output's with
                            // the c term left out. For indices {0, 2, 1}, size 3 and the last
                            // axis, o = 1 reads 2 and turns on output element 1 · 3 + 2 = 5.
                            const auto index = indices.ints()[o * split.inner + i];
                            // An index below 0 or not below the size equals no c, so its whole
                            // vector is filled with the off value.
                            into[(o * split.length + c) * split.inner + i] = static_cast<T>(index == c ? on : off);
                        }
                    }
                }
            });
        });
}

} // namespace

// Binds operation names to the functions that build their kernels. Those functions are local to
// this file, so an operation can be reached only through its entry here. The two fills share one
// function, told apart by a flag that selects whether input 0 is a reference tensor or a shape.
void registerShapeOps(OpRegistry& registry) {
    registry.addKernel("reshape", reshapeKernel);
    registry.addKernel("transpose", transposeKernel);
    registry.addKernel("concat", concatKernel);
    registry.addKernel("split", splitKernel);
    registry.addKernel("stack", stackKernel);
    registry.addKernel("expand_dims", expandDimsKernel);
    registry.addKernel("squeeze", squeezeKernel);
    registry.addKernel("tile", tileKernel);
    registry.addKernel("pad", padKernel);
    registry.addKernel("slice_by_index", sliceByIndexKernel);
    registry.addKernel("slice_by_size", sliceBySizeKernel);
    registry.addKernel("slice_update", sliceUpdateKernel);
    registry.addKernel("shape", shapeKernel);
    registry.addKernel("fill", [](OpBuilder& builder) { return fillKernel(builder, false); });
    registry.addKernel("fill_like", [](OpBuilder& builder) { return fillKernel(builder, true); });
    registry.addKernel("range_1d", rangeKernel);
    registry.addKernel("non_zero", nonZeroKernel);
    registry.addKernel("band_part", bandPartKernel);
    registry.addKernel("one_hot", oneHotKernel);
}

} // namespace platform::coreml::mlprogram::ops
