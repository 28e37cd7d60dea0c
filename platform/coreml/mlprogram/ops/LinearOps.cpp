// Matrix products: linear, matmul with NumPy broadcasting, and scaled dot-product attention.
#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/accelerate/PanelGemm.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"
#include "platform/coreml/mlprogram/ops/PanelParts.hpp"
#include "platform/coreml/mlprogram/ops/WeightProduct.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::coreml::mlprogram::ops {
namespace {

// Columns of a half-precision y widened at a time: a panel of about a megabyte of floats, a
// multiple of 16 columns wide (the BLAS copies x again for every panel).
constexpr std::int64_t columnPanelFloats = 1 << 18;
// Both bounds are multiples of 16, so rounding a clamped width up to the next multiple of 16 stays
// within 1024. Very tall matrices still get 16 columns at a time, even when that passes the
// megabyte.
constexpr std::int64_t fewestPanelColumns = 16, mostPanelColumns = 1024;

// out[rows × outputs] = x[rows × inputs] · y, with y a constant [inputs, outputs] matrix held as
// halves: each part widens a panel of y's columns into its thread's own buffer as it uses it, so
// no float32 copy of y is ever held.
void multiplyByHalfColumns(RunContext& context, const float* x, std::int64_t rows, const MilTensor& y, float* out) {
    const auto inputs = y.shape()[0];
    const auto outputs = y.shape()[1];
    if (rows == 0 || outputs == 0) return;
    // A product over no inputs is a sum of nothing, hence zeros. Returning here also keeps the
    // division by `inputs` below from dividing by zero.
    if (inputs == 0) return std::fill(out, out + rows * outputs, 0.0f);
    auto& pool = context.pool();
    const std::int64_t threads = pool.threadCount();
    // For 768 inputs, 262144 / 768 gives 341 columns, which round up to 352. For 100 inputs the
    // quotient of 2621 is cut to 1024.
    const auto widest =
        (std::clamp<std::int64_t>(columnPanelFloats / inputs, fewestPanelColumns, mostPanelColumns) + 15) / 16 * 16;
    const PanelParts parts(rows, outputs, widest, threads);
    const Scratch::Scope scope(context.scratch());
    // One allocation serves all threads, cut into slices of panel() × inputs floats. The thread
    // number picks the slice, so a thread that runs several parts reuses its own and never touches
    // another's.
    float* buffers = context.scratch().allocate<float>(static_cast<std::size_t>(threads * parts.panel() * inputs));
    parts.run(pool, [&](std::int64_t first, std::int64_t count, std::int64_t firstRow, std::int64_t rowCount,
                        int thread) {
        float* panel = buffers + thread * parts.panel() * inputs;
        // Each row of the panel is written right after the one before, `count` floats wide. That
        // is why `ldb` below is `count` and not the `outputs` stride of y itself.
        for (std::int64_t p = 0; p < inputs; ++p) {
            accelerate::convertHalfToFloat({y.halves() + p * outputs + first, static_cast<std::size_t>(count)},
                                           {panel + p * count, static_cast<std::size_t>(count)});
        }
        accelerate::GemmArguments g;
        g.m = static_cast<int>(rowCount);
        g.n = static_cast<int>(count);
        g.k = static_cast<int>(inputs);
        g.a = x + firstRow * inputs;
        g.lda = static_cast<int>(inputs);
        g.b = panel;
        g.ldb = static_cast<int>(count);
        // The block starts at row `firstRow` and column `first` of the full result and keeps the
        // full row stride, so parts that cover different rows or columns write to separate
        // elements of `out`.
        g.c = out + firstRow * outputs + first;
        g.ldc = static_cast<int>(outputs);
        accelerate::gemm(g);
    });
}

// y = x · weightᵀ + bias; an activation that follows it may be applied as each block is made.
class LinearKernel : public OpKernel {
public:
    // `weight` and `bias` are input positions, not tensors: the kernel looks the tensors up in the
    // context on every call and keeps no data of its own.
    LinearKernel(std::size_t weight, std::optional<std::size_t> bias, std::optional<ElementMap> then = std::nullopt)
        : weight_(weight), bias_(bias), then_(then) {}

    void inferShapes(ShapeContext& context) const override {
        requireFloat(context, {0, weight_});
        const auto& x = context.shape(0);
        const auto& w = context.shape(weight_);
        // The weight is stored as [outputs, inputs], so its second dimension must match the last
        // one of x. The leading dimensions of x pass through: x [2, 5, 768] with a weight [3072,
        // 768] gives [2, 5, 3072].
        if (x.empty() || w.size() != 2 || w[1] != x.back())
            context.fail("multiplies " + describe(x) + " by a weight of shape " + describe(w));
        if (bias_ && context.shape(*bias_) != MilShape{w[0]})
            context.fail("needs a bias of " + std::to_string(w[0]) + " values");
        auto shape = x;
        shape.back() = w[0];
        context.setOutput(0, productType(context, 0, weight_), shape);
    }

    void run(RunContext& context) const override {
        const auto& x = context.input(0);
        const auto& w = context.input(weight_);
        auto& out = context.output(0);
        const auto inputs = w.shape()[1];
        const auto outputs = w.shape()[0];
        // All leading dimensions of x are flattened into rows: [2, 5, 768] has 7680 / 768 = 10.
        // With no inputs x has no elements to count, so the rows come from the result: an output
        // of [4, 3] gives 12 / 3 = 4. The max guards against a result with no columns either.
        const auto rows = inputs > 0 ? x.count() / inputs : out.count() / std::max<std::int64_t>(outputs, 1);
        // Bias, rounding to half precision and the activation travel with the product instead of
        // running as later passes over `out`. The bias is read through floats(), as linearKernel
        // accepts half or compressed storage for the weight only.
        const ProductFinish finish{bias_ ? context.input(*bias_).floats() : nullptr, out.type() == MilElementType::fp16,
                                   then_};
        multiplyByWeightRows(context, x.floats(), rows, inputs, w, 0, outputs, out.floats(), outputs, finish);
    }

    // Holds because run() asks for the rounding through ProductFinish whenever the output is fp16.
    // A change that drops that flag must change this answer too.
    bool roundsHalfResults() const override { return true; }

    // Gives a new kernel with the same inputs plus the activation and leaves this one as it was. A
    // kernel that already carries an activation returns null, so at most one is ever merged.
    std::unique_ptr<const OpKernel> followedBy(const ElementMap& next) const override {
        if (then_) return nullptr;
        return std::make_unique<LinearKernel>(weight_, bias_, next);
    }

private:
    std::size_t weight_;
    std::optional<std::size_t> bias_;
    std::optional<ElementMap> then_;
};

// x has to be declared first, since the kernel reads it as input 0 by number. The weight and bias
// positions are taken from the builder and handed on.
std::unique_ptr<const OpKernel> linearKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto weight = builder.input("weight");
    // The weight may stay in half or compressed form because run() passes the whole tensor to
    // multiplyByWeightRows and never asks for its floats itself.
    builder.acceptHalfStorage(weight);
    builder.acceptCompressedStorage(weight);
    return std::make_unique<LinearKernel>(weight, builder.optionalInput("bias"));
}

// A matmul operand seen as a batch of matrices: batch dims, rows and columns after any
// transpose and the promotion of a vector.
struct MatrixOperand {
    MilShape batch;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    // Tells the BLAS to read the matrix transposed. `rows` and `columns` already have the swap
    // applied, while the data in memory is left as it lies.
    bool transposed = false;
    std::int64_t stored = 0; // columns as stored (the row stride)
};

// Needs a shape of rank 1 or more, as it reads the last two dimensions after promotion; the matmul
// shape function rejects scalars before calling it. A stored [3, 4] with `transposed` set becomes
// 4 rows, 3 columns and a stride of 4.
MatrixOperand operandOf(const MilShape& shape, bool transposed, bool isLeft) {
    MatrixOperand m;
    MilShape s = shape;
    // A vector becomes one row on the left and one column on the right: [5] turns into [1, 5] or
    // [5, 1].
    if (s.size() == 1) s.insert(isLeft ? s.begin() : s.end(), 1);
    m.batch.assign(s.begin(), s.end() - 2);
    const auto r = s[s.size() - 2];
    const auto c = s[s.size() - 1];
    // The flag has no effect on a vector. Swapping its promoted shape would turn the single row of
    // a left operand into a column and break the match of inner dimensions.
    m.transposed = transposed && shape.size() > 1;
    m.rows = m.transposed ? c : r;
    m.columns = m.transposed ? r : c;
    m.stored = c;
    return m;
}

// The path is picked here, once, from what is known of y when the kernel is built. Both functions
// below capture only the resulting flags by value, so they do not depend on the builder
// afterwards.
std::unique_ptr<const OpKernel> matmulKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.input("x");
    const auto y = builder.input("y");
    const auto transposeX = builder.flag("transpose_x", false);
    const auto transposeY = builder.flag("transpose_y", false);
    // x · yᵀ with a constant matrix y is a linear layer: y's rows are weight rows, read where
    // they lie (halves included) instead of widened at load.
    const auto* constantY = builder.constant(y);
    // The two flags exclude each other, since one needs transpose_y and the other its absence. A y
    // that is computed, has batch dimensions or meets a transposed x goes to the general product.
    const bool weightRows = constantY && constantY->rank() == 2 && transposeY && !transposeX;
    // x · y with a constant matrix y of halves: its columns are widened panel by panel as they
    // are used, so neither load nor a call keeps a float32 copy of it.
    const bool halfColumns = constantY && constantY->rank() == 2 && !transposeY && !transposeX &&
                             constantY->storage() == MilTensor::Storage::float16;
    // Other forms of storage are accepted only for the paths that can read them. The general path
    // calls y.floats(), and multiplyByHalfColumns reads halves but not compressed weights.
    if (weightRows || halfColumns) builder.acceptHalfStorage(y);
    if (weightRows) builder.acceptCompressedStorage(y);
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0, 1});
            // This must come before operandOf, which would index before the start of an empty
            // shape.
            if (context.rank(0) == 0 || context.rank(1) == 0) context.fail("multiplies a scalar");
            const auto a = operandOf(context.shape(0), transposeX, true);
            const auto b = operandOf(context.shape(1), transposeY, false);
            const auto batch = broadcastShapes(a.batch, b.batch);
            if (a.columns != b.rows || !batch)
                context.fail("multiplies " + describe(context.shape(0)) + " by " + describe(context.shape(1)));
            auto shape = *batch;
            // The dimension added to a vector is left out of the result: [3, 4] times [4] gives
            // [3], and two vectors give a scalar of rank 0.
            if (context.rank(0) > 1) shape.push_back(a.rows);
            if (context.rank(1) > 1) shape.push_back(b.columns);
            context.setOutput(0, productType(context, 0, 1), shape);
        },
        [=](RunContext& context) {
            const auto& x = context.input(0);
            const auto& y = context.input(1);
            // Here y is [outputs, inputs], the layout of a linear weight. All leading dimensions
            // of x become rows, which is possible because a y of rank 2 has no batch dimensions to
            // pair with those of x.
            if (weightRows) {
                const auto inputs = y.shape()[1];
                const auto outputs = y.shape()[0];
                const auto rows =
                    inputs > 0 ? x.count() / inputs : context.output(0).count() / std::max<std::int64_t>(outputs, 1);
                return multiplyByWeightRows(context, x.floats(), rows, inputs, y, 0, outputs,
                                            context.output(0).floats(), outputs);
            }
            // Here y is [inputs, outputs], the reverse of the case above, so the shape indexes
            // swap. As there, a y without inputs takes its row count from the result.
            if (halfColumns) {
                const auto inputs = y.shape()[0];
                const auto rows = inputs > 0 ? x.count() / inputs
                                             : context.output(0).count() / std::max<std::int64_t>(y.shape()[1], 1);
                return multiplyByHalfColumns(context, x.floats(), rows, y, context.output(0).floats());
            }
            const auto a = operandOf(x.shape(), transposeX, true);
            const auto b = operandOf(y.shape(), transposeY, false);
            // The result is dereferenced unchecked, because inferShapes fails on batch shapes that
            // do not broadcast.
            const auto batchShape = *broadcastShapes(a.batch, b.batch);
            std::int64_t batches = 1;
            for (const auto d : batchShape)
                batches *= d;
            const auto batchStrides = stridesOf(batchShape);
            // Works out the coordinates of `index` in the output batch and sums them with the
            // operand's own strides. With an output batch of [2, 3], an operand batch of [3] and
            // matrices of 4 × 5, index 4 has the coordinates (1, 1) and gives an offset of 20.
            const auto offsetOf = [&](const MatrixOperand& m, std::int64_t index) {
                // the operand's own batch index for output batch `index`, under broadcasting
                std::int64_t offset = 0;
                std::int64_t stride = m.rows * m.columns;
                for (std::size_t i = m.batch.size(); i-- > 0;) {
                    // Batch dimensions line up from the end, so the missing leading ones of a
                    // shorter operand are simply not visited.
                    const auto d = i + batchShape.size() - m.batch.size();
                    const auto coordinate = (index / batchStrides[d]) % batchShape[d];
                    // A dimension of 1 adds nothing, which makes the same matrix serve every
                    // coordinate along it.
                    if (m.batch[i] != 1) offset += coordinate * stride;
                    stride *= m.batch[i];
                }
                return offset;
            };
            // `parallel` chooses where the threads go: into one product, or across batches with
            // each product on a single thread. The batch loop passes false so that a pool task
            // does not start pool work of its own.
            const auto multiply = [&](std::int64_t index, bool parallel) {
                accelerate::GemmArguments g;
                g.transposeA = a.transposed ? accelerate::Transpose::yes : accelerate::Transpose::no;
                g.transposeB = b.transposed ? accelerate::Transpose::yes : accelerate::Transpose::no;
                g.m = static_cast<int>(a.rows);
                g.n = static_cast<int>(b.columns);
                g.k = static_cast<int>(a.columns);
                g.a = x.floats() + offsetOf(a, index);
                // The stride is that of the stored matrix, also when it is transposed. BLAS wants
                // a leading dimension of at least 1 even for an empty matrix, hence the max here
                // and below.
                g.lda = static_cast<int>(std::max<std::int64_t>(a.stored, 1));
                g.b = y.floats() + offsetOf(b, index);
                g.ldb = static_cast<int>(std::max<std::int64_t>(b.stored, 1));
                g.c = context.output(0).floats() + index * a.rows * b.columns;
                g.ldc = static_cast<int>(std::max<std::int64_t>(b.columns, 1));
                if (parallel) {
                    accelerate::gemm(context.pool(), g);
                } else {
                    accelerate::gemm(g);
                }
            };
            if (batches == 1) return multiply(0, true);
            context.pool().parallelFor(static_cast<std::size_t>(batches),
                                       [&](std::size_t index) { multiply(static_cast<std::int64_t>(index), false); });
        });
}

// The two products of attention for one batch of a query [L, E], keys [S, E] and values
// [S, EV]: the scaled scores of the query against the keys, and the softmax of those against the
// values. Where the panel kernel is fast, each thread packs the batch's keys and values into
// panels of its own; otherwise the BLAS multiplies them. Shared by the parts of one call; each
// thread uses only its own buffers.
class AttentionProducts {
public:
    struct Shape {
        std::int64_t L, S, E, EV;
    };

    // Each thread gets one slice laid out as the L × S scores, then the packed keys, then the
    // packed values. Without the fast kernel the last two take no space. The memory belongs to
    // `scratch`, so this object must not be used once that is released.
    AttentionProducts(Shape shape, float scale, int threads, Scratch& scratch)
        : shape_(shape), scale_(scale), kernel_(accelerate::bestPanelKernel()), fast_(accelerate::panelGemmIsFast()),
          keys_(fast_ ? accelerate::packedPanelFloats(kernel_, keyShape()) : 0),
          values_(fast_ ? accelerate::packedPanelFloats(kernel_, valueShape()) : 0),
          perThread_(static_cast<std::size_t>(shape.L * shape.S) + keys_ + values_),
          buffers_(scratch.allocate<float>(perThread_ * static_cast<std::size_t>(threads))) {}

    float* scores(int thread) const { return buffers_ + perThread_ * static_cast<std::size_t>(thread); }

    // scores = scale · q · kᵀ, [L, S].
    void score(int thread, const float* q, const float* k) const {
        float* scores = this->scores(thread);
        // The BLAS path applies the scale through `alpha`, so it needs no second pass. Queries and
        // keys are both E wide and share one stride.
        if (!fast_) {
            accelerate::GemmArguments g;
            g.transposeB = accelerate::Transpose::yes;
            g.m = static_cast<int>(shape_.L);
            g.n = static_cast<int>(shape_.S);
            g.k = static_cast<int>(shape_.E);
            g.alpha = scale_;
            g.a = q;
            g.lda = static_cast<int>(std::max<std::int64_t>(shape_.E, 1));
            g.b = k;
            g.ldb = g.lda;
            g.c = scores;
            g.ldc = static_cast<int>(std::max<std::int64_t>(shape_.S, 1));
            return accelerate::gemm(g);
        }
        // The packed keys start right after this thread's scores. They are packed again for every
        // batch, as each batch has keys of its own.
        float* panel = scores + shape_.L * shape_.S;
        accelerate::packFloatPanel(kernel_, k, static_cast<int>(shape_.E), keyShape(), panel);
        // Scores stay in float32 whatever the output type, as the softmax still has to work on
        // them. PanelProduct is given no factor here, so the scale follows as a separate loop.
        multiply(q, static_cast<int>(shape_.E), panel, keyShape(), scores, false);
        for (std::int64_t i = 0; i < shape_.L * shape_.S; ++i)
            scores[i] *= scale_;
    }

    // out[at, at + L · EV) = scores · v, rounded as `out` holds its values.
    void attend(int thread, const float* v, MilTensor& out, std::int64_t at) const {
        // Reads what score() left in this thread's slice and the caller then turned into weights.
        // Both calls must therefore use the same thread number, with no other batch scored in
        // between.
        const float* scores = this->scores(thread);
        if (!fast_) {
            accelerate::GemmArguments h;
            h.m = static_cast<int>(shape_.L);
            h.n = static_cast<int>(shape_.EV);
            h.k = static_cast<int>(shape_.S);
            h.a = scores;
            h.lda = static_cast<int>(std::max<std::int64_t>(shape_.S, 1));
            h.b = v;
            h.ldb = static_cast<int>(std::max<std::int64_t>(shape_.EV, 1));
            h.c = out.floats() + at;
            h.ldc = h.ldb;
            accelerate::gemm(h);
            // Only the block just written is rounded, since other threads may be writing the rest
            // of `out`.
            return roundHalfResults(out, at, at + shape_.L * shape_.EV);
        }
        // Skips the scores and the packed keys. Overlapping the scores would destroy the left
        // operand of the product that follows.
        float* panel = buffers_ + perThread_ * static_cast<std::size_t>(thread) + shape_.L * shape_.S + keys_;
        // Values are packed by columns, unlike the keys: the keys enter the product transposed,
        // with their rows as the result's columns, while the values enter as they are.
        accelerate::packFloatColumns(kernel_, v, static_cast<int>(shape_.EV), valueShape(), panel);
        // The panel kernel is told to round to half precision itself, so this path needs no call
        // to roundHalfResults.
        multiply(scores, static_cast<int>(shape_.S), panel, valueShape(), out.floats() + at,
                 out.type() == MilElementType::fp16);
    }

private:
    // The first number is the columns of the result and the second the dimension summed over: S
    // and E for the scores, EV and S for the output. multiply() relies on this when it takes
    // `shape.rows` as the row stride of the result.
    accelerate::PanelShape keyShape() const { return {static_cast<int>(shape_.S), static_cast<int>(shape_.E)}; }
    accelerate::PanelShape valueShape() const { return {static_cast<int>(shape_.EV), static_cast<int>(shape_.S)}; }

    void multiply(const float* a, int lda, const float* panel, accelerate::PanelShape shape, float* c,
                  bool toHalf) const {
        accelerate::PanelProduct product;
        product.m = static_cast<int>(shape_.L);
        product.a = a;
        product.lda = std::max(lda, 1);
        product.panel = panel;
        product.shape = shape;
        product.c = c;
        product.ldc = std::max(shape.rows, 1);
        product.toHalf = toHalf;
        accelerate::multiplyPanel(kernel_, product);
    }

    // Members are initialized in the order declared here. `keys_` and `values_` are computed from
    // the shape, kernel and flag above them, and `perThread_` and `buffers_` from those, so
    // reordering the fields would read uninitialized values.
    Shape shape_;
    float scale_;
    accelerate::PanelKernel kernel_;
    bool fast_;
    std::size_t keys_;
    std::size_t values_;
    std::size_t perThread_;
    float* buffers_;
};

// softmax(q·kᵀ/√E + mask)·v per batch entry; a bool mask keeps the positions where it is true.
std::unique_ptr<const OpKernel> attentionKernel(OpBuilder& builder) {
    // Query, key and value must be declared in this order, as the functions below read them as
    // inputs 0, 1 and 2. The mask is found by the position the builder returns.
    builder.requireOutputs(1);
    builder.input("query");
    builder.input("key");
    builder.input("value");
    const auto mask = builder.optionalInput("attn_mask");
    return makeKernel(
        [=](ShapeContext& context) {
            requireFloat(context, {0, 1, 2});
            const auto& q = context.shape(0);
            const auto& k = context.shape(1);
            const auto& v = context.shape(2);
            const auto rank = q.size();
            // The ranks are compared first because std::equal assumes the other ranges are long
            // enough. Batch dimensions must be equal and are not broadcast. A query [2, 8, 10,
            // 64], key [2, 8, 12, 64] and value [2, 8, 12, 32] fit and give [2, 8, 10, 32].
            if (rank < 3 || k.size() != rank || v.size() != rank || !std::equal(q.begin(), q.end() - 2, k.begin()) ||
                !std::equal(q.begin(), q.end() - 2, v.begin()) || q.back() != k.back() || k[rank - 2] != v[rank - 2])
                context.fail("takes a query, key and value of shapes that do not fit");
            MilShape scores(q.begin(), q.end() - 1);
            scores.push_back(k[rank - 2]);
            // The broadcast must give exactly the shape of the scores, so a mask may be stretched
            // but may not add or enlarge dimensions. For scores [2, 8, 10, 12], masks of [12] and
            // [8, 1, 12] pass.
            if (mask && (!broadcastShapes(context.shape(*mask), scores) ||
                         *broadcastShapes(context.shape(*mask), scores) != scores))
                context.fail("takes a mask that does not broadcast to " + describe(scores));
            auto shape = q;
            shape.back() = v.back();
            context.setOutput(0, context.type(0), shape);
        },
        [=](RunContext& context) {
            const auto& q = context.input(0);
            const auto& k = context.input(1);
            const auto& v = context.input(2);
            const auto rank = q.rank();
            const auto L = q.shape()[rank - 2];
            const auto E = q.shape()[rank - 1];
            const auto S = k.shape()[rank - 2];
            const auto EV = v.shape()[rank - 1];
            const auto batches = L * E > 0 ? q.count() / (L * E) : 0;
            MilShape scoreShape(q.shape().begin(), q.shape().end() - 1);
            scoreShape.push_back(S);
            const auto scoreStrides = stridesOf(scoreShape);
            const MilTensor* m = mask ? &context.input(*mask) : nullptr;
            std::vector<std::int64_t> maskStrides;
            // Strides of the mask seen in the shape of the scores, with 0 wherever it is
            // broadcast. For scores [2, 8, 10, 12], a mask [10, 12] gives [0, 0, 12, 1] and a mask
            // [8, 1, 12] gives [0, 12, 0, 1].
            if (m) {
                const auto own = stridesOf(m->shape());
                maskStrides.assign(scoreShape.size(), 0);
                for (std::size_t i = 0; i < m->rank(); ++i) {
                    const auto d = scoreShape.size() - m->rank() + i;
                    maskStrides[d] = m->shape()[i] == 1 ? 0 : own[i];
                }
            }
            const auto exp = accelerate::ActivationMaps::fastest().exp;
            // Four parts per thread, handed out as threads come free, so that a thread held up
            // elsewhere does not hold up the call; each thread has its own scores.
            const int threads = context.pool().threadCount();
            const auto parts = std::min<std::int64_t>(batches, 4 * std::int64_t{threads});
            const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(std::max<std::int64_t>(E, 1))));
            const AttentionProducts products({L, S, E, EV}, scale, threads, context.scratch());
            // Rounded up so the parts cover every batch. Ten batches on two threads make 8 parts
            // of step 2: the first five do the work, and the last three start at or past the end
            // and run no iteration.
            const auto step = parts > 0 ? (batches + parts - 1) / parts : 0;
            auto& result = context.output(0);
            context.pool().parallelFor(static_cast<std::size_t>(parts), [&](std::size_t part, int thread) {
                // The buffer follows the thread and not the part, as there can be more parts than
                // buffers. It is overwritten for each batch, so the steps for one batch must
                // finish before the next begins.
                float* scores = products.scores(thread);
                for (auto batch = static_cast<std::int64_t>(part) * step;
                     batch < std::min(batches, (static_cast<std::int64_t>(part) + 1) * step); ++batch) {
                    products.score(thread, q.floats() + batch * L * E, k.floats() + batch * S * E);
                    for (std::int64_t l = 0; l < L; ++l) {
                        float* row = scores + l * S;
                        if (m) {
                            for (std::int64_t s = 0; s < S; ++s) {
                                // Position in the whole scores tensor, split back into coordinates
                                // below. With scores [2, 3, 4] and a mask [3, 4], batch 1, l 2, s
                                // 3 is 23, or (1, 2, 3); the mask strides [0, 4, 1] turn that into
                                // element 11.
                                const auto flat = batch * L * S + l * S + s;
                                std::int64_t at = 0;
                                for (std::size_t d = 0; d < scoreShape.size(); ++d)
                                    at += (flat / scoreStrides[d]) % scoreShape[d] * maskStrides[d];
                                if (m->type() == MilElementType::boolean) {
                                    // A score of minus infinity becomes a weight of 0 after exp. A
                                    // float mask is added to the score instead, so minus infinity
                                    // in it has the same effect.
                                    if (m->ints()[at] == 0) row[s] = -std::numeric_limits<float>::infinity();
                                } else {
                                    row[s] += m->floats()[at];
                                }
                            }
                        }
                        // Subtracting the largest score leaves the softmax unchanged but keeps
                        // every exponent at or below 0, so exp cannot overflow. Scores of 1000 and
                        // 999 become 0 and -1, and end as about 0.73 and 0.27.
                        float top = -std::numeric_limits<float>::infinity();
                        for (std::int64_t s = 0; s < S; ++s)
                            top = std::max(top, row[s]);
                        // With every position masked, `row[s] - top` would be infinity minus
                        // infinity, which is NaN. Writing minus infinity instead makes every exp
                        // 0, and the test on `total` below then avoids dividing by zero, so the
                        // row ends as zeros.
                        const bool allMasked = std::isinf(top) && top < 0;
                        for (std::int64_t s = 0; s < S; ++s)
                            row[s] = allMasked ? -std::numeric_limits<float>::infinity() : row[s] - top;
                        exp(row, static_cast<std::size_t>(S), 0, row);
                        // Summed in double so that rounding errors do not build up over a long
                        // row.
                        double total = 0;
                        for (std::int64_t s = 0; s < S; ++s)
                            total += row[s];
                        const auto inverse = total > 0 ? static_cast<float>(1.0 / total) : 0.0f;
                        for (std::int64_t s = 0; s < S; ++s)
                            row[s] *= inverse;
                    }
                    // Each batch writes its own L × EV block, so threads never share output
                    // elements. attend() also does the fp16 rounding that this kernel declares
                    // through the final `true` passed to makeKernel.
                    products.attend(thread, v.floats() + batch * S * EV, result, batch * L * EV);
                }
            });
        },
        true);
}

} // namespace

// The only function here visible to other files. It ties each operation name to the function that
// builds its kernel; the kernels themselves are made later, one for each use of the operation.
void registerLinearOps(OpRegistry& registry) {
    registry.addKernel("linear", linearKernel);
    registry.addKernel("matmul", matmulKernel);
    registry.addKernel("scaled_dot_product_attention", attentionKernel);
}

} // namespace platform::coreml::mlprogram::ops
