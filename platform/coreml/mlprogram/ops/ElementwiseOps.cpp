// Elementwise operations: unary math and activations, broadcasting binary arithmetic,
// comparisons and logic, select, clip, cast and identity.
#include "platform/accelerate/ActivationMaps.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/ops/Broadcast.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace platform::coreml::mlprogram::ops {
namespace {

// Elements of a part of an operation split over the pool, so smaller tensors stay on one thread:
// fewer for the math functions, which cost tens of cycles an element, than for copies.
constexpr std::int64_t mapGrain = 1 << 13;
// With these grains a map is cut into parts of about 8192 elements and a copy into parts of about
// 32768. Prelu uses this one too, converted to whole planes, because its loop costs little more
// than a copy.
constexpr std::int64_t copyGrain = 1 << 15;

// ---- Unary operations on floats ----

struct Parameters {
    // What the two values mean depends on the operation. For log, rsqrt and inverse, alpha carries
    // the epsilon argument. Functions that take no parameter ignore both, which lets them all
    // share the Map signature.
    float alpha = 0;
    float beta = 0;
};

float absolute(float x, Parameters) { return std::fabs(x); }
// Both comparisons fail for NaN, so NaN gives 0, as do both zeros.
float signOf(float x, Parameters) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }
float ceiling(float x, Parameters) { return std::ceil(x); }
float flooring(float x, Parameters) { return std::floor(x); }
float roundHalfEven(float x, Parameters) { return std::nearbyint(x); } // the default mode rounds ties to even
float exponential2(float x, Parameters) { return std::exp2(x); }
// The default epsilon of 1e-45 becomes the smallest positive float, about 1.4e-45. With it log(0)
// gives about -103 instead of minus infinity, while an x of ordinary size is left unchanged by the
// addition.
float logarithm(float x, Parameters p) { return std::log(x + p.alpha); }
float squareRoot(float x, Parameters) { return std::sqrt(x); }
// Epsilon is added under the root, so with the default 1e-12 an x of 0 gives 1e6 instead of
// infinity.
float reciprocalSquareRoot(float x, Parameters p) { return 1.0f / std::sqrt(x + p.alpha); }
// Epsilon shifts the divisor for every x, not just near zero: with the default 1e-4, x = 0 gives
// about 10000 and x = 1 gives about 0.9999.
float reciprocal(float x, Parameters p) { return 1.0f / (x + p.alpha); }
float squared(float x, Parameters) { return x * x; }
float sine(float x, Parameters) { return std::sin(x); }
float cosine(float x, Parameters) { return std::cos(x); }
float tangent(float x, Parameters) { return std::tan(x); }
float arcSine(float x, Parameters) { return std::asin(x); }
float arcCosine(float x, Parameters) { return std::acos(x); }
float arcTangent(float x, Parameters) { return std::atan(x); }
float hyperbolicSine(float x, Parameters) { return std::sinh(x); }
float hyperbolicCosine(float x, Parameters) { return std::cosh(x); }
float hyperbolicArcTangent(float x, Parameters) { return std::atanh(x); }
// The upper bound is applied last, so beta wins if alpha is greater than beta. A NaN x passes
// through, because std::max and std::min return their first argument when the comparison is false.
float clipped(float x, Parameters p) { return std::min(std::max(x, p.alpha), p.beta); }
float thresholded(float x, Parameters p) { return std::max(x, p.alpha); }
float relu(float x, Parameters) { return std::max(x, 0.0f); }
float relu6(float x, Parameters) { return std::min(std::max(x, 0.0f), 6.0f); }
// Above 20 the exact result exceeds x by less than e^-20, about 2e-9, far below the spacing of
// floats there, so x is returned as it is. The branch also keeps std::exp from overflowing to
// infinity for x beyond about 88.
float softplus(float x, Parameters) { return x > 20.0f ? x : std::log1p(std::exp(x)); }
float softsign(float x, Parameters) { return x / (1.0f + std::fabs(x)); }
// expm1 keeps its precision for small negative x, where computing exp(x) - 1 would cancel most of
// the digits.
float elu(float x, Parameters p) { return x > 0 ? x : p.alpha * std::expm1(x); }
// The slope alpha applies below zero and the cap beta to the outcome of both branches. With alpha
// 0.1 and beta 6, -10 gives -1 and 8 gives 6.
float clampedRelu(float x, Parameters p) { return std::min(x >= 0 ? x : p.alpha * x, p.beta); }
// Values below alpha become 0 rather than alpha, which is how this differs from thresholded. With
// alpha 1, 0.9 gives 0 and 1 stays 1.
float thresholdedRelu(float x, Parameters p) { return x >= p.alpha ? x : 0.0f; }
// With the defaults 0.2 and 0.5, x = 1 gives 0.7, and the result saturates at 0 from x = -2.5 down
// and at 1 from x = 2.5 up.
float hardSigmoid(float x, Parameters p) { return std::min(std::max(p.alpha * x + p.beta, 0.0f), 1.0f); }
float scaledTanh(float x, Parameters p) { return p.alpha * std::tanh(p.beta * x); }
float linearActivation(float x, Parameters p) { return p.alpha * x + p.beta; }

using Map = float (*)(float, Parameters);
// The activations networks spend their time in, as vector loops.
using BulkMap = accelerate::ActivationMaps::Map accelerate::ActivationMaps::*;

// A parameter of a unary operation: its argument name and its default (none: required).
struct Parameter {
    // Null marks a parameter the operation does not take. parameterValue then returns 0 without
    // asking the builder.
    const char* name = nullptr;
    std::optional<double> fallback;
};

// An operation of one argument: a map per element or one of the vector loops.
struct Unary {
    // The operation name under which registerUnaries adds the kernel.
    const char* kind;
    Map map;
    Parameter alpha;
    Parameter beta;
    // When set, this wins over map in registerUnaries. It is a pointer to a member of
    // ActivationMaps, so the table can name a loop before the set of loops to use has been chosen.
    BulkMap bulk = nullptr;
};

// Each row sets either map or bulk, and the rows with a null map depend on bulk being present. A
// new row needs one of the two, since unaryKernel would otherwise call through a null pointer. A
// parameter given std::nullopt has no default, while {} means there is no such parameter.
const Unary unaries[] = {
    {"abs", absolute, {}, {}},
    {"sign", signOf, {}, {}},
    {"ceil", ceiling, {}, {}},
    {"floor", flooring, {}, {}},
    {"round", roundHalfEven, {}, {}},
    {"exp", nullptr, {}, {}, &accelerate::ActivationMaps::exp},
    {"exp2", exponential2, {}, {}},
    {"log", logarithm, {"epsilon", 1e-45}, {}},
    {"sqrt", squareRoot, {}, {}},
    {"rsqrt", reciprocalSquareRoot, {"epsilon", 1e-12}, {}},
    {"inverse", reciprocal, {"epsilon", 1e-4}, {}},
    {"square", squared, {}, {}},
    {"erf", nullptr, {}, {}, &accelerate::ActivationMaps::erf},
    {"sin", sine, {}, {}},
    {"cos", cosine, {}, {}},
    {"tan", tangent, {}, {}},
    {"asin", arcSine, {}, {}},
    {"acos", arcCosine, {}, {}},
    {"atan", arcTangent, {}, {}},
    {"sinh", hyperbolicSine, {}, {}},
    {"cosh", hyperbolicCosine, {}, {}},
    {"tanh", nullptr, {}, {}, &accelerate::ActivationMaps::tanh},
    {"atanh", hyperbolicArcTangent, {}, {}},
    {"clip", clipped, {"alpha", std::nullopt}, {"beta", std::nullopt}},
    {"threshold", thresholded, {"alpha", std::nullopt}, {}},
    {"relu", relu, {}, {}},
    {"relu6", relu6, {}, {}},
    {"sigmoid", nullptr, {}, {}, &accelerate::ActivationMaps::sigmoid},
    {"silu", nullptr, {}, {}, &accelerate::ActivationMaps::silu},
    {"softplus", softplus, {}, {}},
    {"softsign", softsign, {}, {}},
    {"elu", elu, {"alpha", 1.0}, {}},
    {"leaky_relu", nullptr, {"alpha", 0.01}, {}, &accelerate::ActivationMaps::leakyRelu},
    {"clamped_relu", clampedRelu, {"alpha", std::nullopt}, {"beta", std::nullopt}},
    {"thresholded_relu", thresholdedRelu, {"alpha", 1.0}, {}},
    {"sigmoid_hard", hardSigmoid, {"alpha", 0.2}, {"beta", 0.5}},
    {"scaled_tanh", scaledTanh, {"alpha", 1.0}, {"beta", 1.0}},
    {"linear_activation", linearActivation, {"alpha", 1.0}, {"beta", 0.0}},
};

// Shape rule of the one-input float operations, whether they run through a Map or a MapKernel: the
// output copies the type and shape of input 0.
void inferSameAsInput(ShapeContext& context) {
    requireFloat(context, {0});
    context.setOutput(0, context.type(0), context.shape(0));
}

// Builds a kernel that calls map through its pointer for each element. The map and its parameters
// are captured by value, because the kernel outlives this call.
std::unique_ptr<const OpKernel> unaryKernel(Map map, Parameters parameters) {
    return makeKernel(
        inferSameAsInput,
        [map, parameters](RunContext& context) {
            const auto* in = context.input(0).floats();
            auto& result = context.output(0);
            auto* out = result.floats();
            // Each part reads and writes the same index range, so parts share no output elements
            // and need no locking.
            parallelRanges(context.pool(), result.count(), mapGrain, [&](std::int64_t b, std::int64_t e) {
                for (auto i = b; i < e; ++i)
                    out[i] = map(in[i], parameters);
                // Rounding covers just the range this part wrote, while those elements are likely
                // still in the cache and without touching the elements of other threads.
                roundHalfResults(result, b, e);
            });
        },
        true);
}

// An activation by one of the vector loops, which a product before it may apply instead.
class MapKernel : public OpKernel {
public:
    explicit MapKernel(ElementMap map) : map_(map) {}

    void inferShapes(ShapeContext& context) const override { inferSameAsInput(context); }

    void run(RunContext& context) const override {
        const auto* in = context.input(0).floats();
        auto& result = context.output(0);
        auto* out = result.floats();
        parallelRanges(context.pool(), result.count(), mapGrain, [&](std::int64_t b, std::int64_t e) {
            // The loop takes a whole range per call, so the indirect call is paid once per part
            // rather than once per element. Alpha is passed to each loop. Among the table rows
            // with a bulk loop, leaky_relu is the one that sets it; the others pass 0.
            map_.map(in + b, static_cast<std::size_t>(e - b), map_.alpha, out + b);
            roundHalfResults(result, b, e);
        });
    }

    // This holds because run rounds each range after mapping it. A new path in run that writes
    // results must round them too.
    bool roundsHalfResults() const override { return true; }
    // Hands out the loop together with its alpha, so whoever applies it elsewhere gets the same
    // function as run.
    std::optional<ElementMap> elementMap() const override { return map_; }

private:
    ElementMap map_;
};

// This overload is chosen by the pointer-to-member type of its first argument. The set of loops is
// picked here, when the kernel is built, and the member is read out of it, so running the kernel
// makes no further choice.
std::unique_ptr<const OpKernel> unaryKernel(BulkMap bulk, Parameters parameters) {
    return std::make_unique<MapKernel>(
        OpKernel::ElementMap{accelerate::ActivationMaps::fastest().*bulk, parameters.alpha});
}

// Reads one parameter as double and narrows it to float. A missing argument takes the fallback,
// and an empty fallback makes the argument required.
float parameterValue(OpBuilder& builder, const Parameter& parameter) {
    if (!parameter.name) return 0;
    return static_cast<float>(builder.real(parameter.name, parameter.fallback));
}

void registerUnaries(OpRegistry& registry) {
    for (const auto& unary : unaries) {
        // Capturing the row by reference is sound because unaries is a constant at namespace scope
        // and outlives the registry callbacks.
        registry.addKernel(unary.kind, [&unary](OpBuilder& builder) {
            builder.requireOutputs(1);
            builder.input("x");
            const Parameters parameters{parameterValue(builder, unary.alpha), parameterValue(builder, unary.beta)};
            return unary.bulk ? unaryKernel(unary.bulk, parameters) : unaryKernel(unary.map, parameters);
        });
    }
    // Gelu is kept out of the table because its loop depends on a text argument rather than on the
    // operation name alone. The mode is resolved when the kernel is built.
    registry.addKernel("gelu", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("x");
        const auto mode = builder.text("mode", std::string("EXACT"));
        if (mode == "EXACT") return unaryKernel(&accelerate::ActivationMaps::geluExact, {});
        if (mode == "TANH_APPROXIMATION") return unaryKernel(&accelerate::ActivationMaps::geluTanh, {});
        if (mode == "SIGMOID_APPROXIMATION") return unaryKernel(&accelerate::ActivationMaps::geluSigmoid, {});
        builder.fail("takes the unknown mode " + mode);
    });
    // Unlike leaky_relu, whose slope is a single parameter, prelu takes its slopes as a second
    // input tensor, one for each index along axis 1 of x.
    registry.addKernel("prelu", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("x");
        builder.input("alpha");
        return makeKernel(
            [](ShapeContext& context) {
                requireFloat(context, {0, 1});
                // The rank tests come first, so both shapes are known to have the indexed
                // dimension when the channel counts are compared.
                if (context.rank(0) < 3 || context.rank(1) != 1 || context.shape(1)[0] != context.shape(0)[1])
                    context.fail("needs x of rank 3 to 5 and alpha with one value per channel");
                context.setOutput(0, context.type(0), context.shape(0));
            },
            [](RunContext& context) {
                const auto& x = context.input(0);
                // Splits the shape around the channel axis. For x of shape [2, 3, 4, 5] outer is
                // 2, length is 3 and inner is 20, which makes 6 planes of 20 elements.
                const AxisSplit split(x.shape(), 1);
                const auto* in = x.floats();
                const auto* alpha = context.input(1).floats();
                auto& result = context.output(0);
                auto* out = result.floats();
                // Planes of one channel each: (outer, channel) pairs.
                const auto grain = std::max<std::int64_t>(1, copyGrain / std::max<std::int64_t>(split.inner, 1));
                // The ranges count planes, not elements, so a plane is not shared between threads.
                // In the example above the grain is 32768 / 20 = 1638 planes. The inner max(…, 1)
                // avoids a division by zero for an empty shape, and the outer one keeps the grain
                // positive for large planes.
                parallelRanges(context.pool(), split.outer * split.length, grain, [&](std::int64_t b, std::int64_t e) {
                    for (auto plane = b; plane < e; ++plane) {
                        // Planes run through all channels of one outer index before the next. With
                        // 3 channels, plane 4 is channel 1 of outer index 1.
                        const auto slope = alpha[plane % split.length];
                        const auto base = plane * split.inner;
                        for (std::int64_t i = 0; i < split.inner; ++i)
                            out[base + i] = in[base + i] >= 0 ? in[base + i] : slope * in[base + i];
                    }
                    // The rounding helper counts in elements, so the plane bounds are scaled by
                    // the plane size.
                    roundHalfResults(result, b * split.inner, e * split.inner);
                });
            },
            true);
    });
}

// ---- Binary operations ----

enum class BinaryOp : std::uint8_t {
    // The order of the values matters: arithmetic first, then comparisons, then logic.
    // isComparison and isLogical test ranges of it, and isArithmetic is whatever remains, so a new
    // operation has to be placed within its group.
    add,
    sub,
    mul,
    realDiv,
    floorDiv,
    mod,
    pow,
    maximum,
    minimum,
    equal,
    notEqual,
    greater,
    greaterEqual,
    less,
    lessEqual,
    logicalAnd,
    logicalOr,
    logicalXor,
};

bool isComparison(BinaryOp op) { return op >= BinaryOp::equal && op <= BinaryOp::lessEqual; }
bool isLogical(BinaryOp op) { return op >= BinaryOp::logicalAnd; }

// Computes one arithmetic result. Floats follow IEEE rules, so dividing by zero gives infinity or
// NaN. Integers are computed in 64 bits and saturated to the int32 range, and division or modulo
// by zero gives 0. The default branches take the comparison and logic values, which belong to
// applyComparison.
template <class T> T applyArithmetic(BinaryOp op, T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        switch (op) {
        case BinaryOp::add: return a + b;
        case BinaryOp::sub: return a - b;
        case BinaryOp::mul: return a * b;
        case BinaryOp::realDiv: return a / b;
        case BinaryOp::floorDiv: return std::floor(a / b);
        case BinaryOp::mod: {
            const T r = std::fmod(a, b);
            // fmod gives the remainder the sign of the dividend, so b is added when the signs
            // disagree: -7 mod 3 goes from -1 to 2, and 7 mod -3 from 1 to -2.
            return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r; // the divisor's sign, as Python's %
        }
        case BinaryOp::pow: return std::pow(a, b);
        case BinaryOp::maximum: return std::max(a, b);
        case BinaryOp::minimum: return std::min(a, b);
        default: return 0;
        }
    } else {
        // Saturates instead of wrapping: 2147483647 + 1 stays 2147483647. The operands must be
        // widened before the operation, as the callers below do, because int32 overflow would
        // already be undefined.
        const auto wide = [](std::int64_t v) {
            return static_cast<T>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        switch (op) {
        case BinaryOp::add: return wide(std::int64_t{a} + b);
        case BinaryOp::sub: return wide(std::int64_t{a} - b);
        case BinaryOp::mul: return wide(std::int64_t{a} * b);
        // Truncates toward zero, so -7 / 2 gives -3, where floorDiv gives -4. The wide division
        // also covers INT32_MIN / -1, whose result of 2147483648 saturates to 2147483647.
        case BinaryOp::realDiv: return b == 0 ? 0 : wide(std::int64_t{a} / b);
        case BinaryOp::floorDiv: {
            if (b == 0) return 0;
            std::int64_t q = std::int64_t{a} / b;
            // C++ division truncates toward zero, which is one too high when the exact quotient is
            // negative and not whole. For -7 / 2, q is -3 with remainder -1, and the signs differ,
            // so q becomes -4.
            if ((std::int64_t{a} % b != 0) && ((a < 0) != (b < 0))) --q;
            return wide(q);
        }
        case BinaryOp::mod: {
            if (b == 0) return 0;
            const std::int64_t r = std::int64_t{a} % b;
            // Uses the same sign test as floorDiv, so the two agree: for -7 and 2 the quotient is
            // -4 and the remainder 1, and -4 * 2 + 1 = -7. The remainder is smaller in magnitude
            // than b, so it needs no saturation.
            return static_cast<T>(r != 0 && ((r < 0) != (b < 0)) ? r + b : r);
        }
        // Goes through double, which holds every int32 exactly. The fraction is dropped, so 2 to
        // the power -1 gives 0.
        case BinaryOp::pow: return wide(static_cast<std::int64_t>(std::pow(double(a), double(b))));
        case BinaryOp::maximum: return std::max(a, b);
        case BinaryOp::minimum: return std::min(a, b);
        default: return 0;
        }
    }
}

// Gives 1 or 0 as int32, the form in which this code stores booleans. It covers the logic
// operations as well, treating a nonzero value as true. With a NaN operand notEqual is true and
// the other comparisons are false.
template <class T> std::int32_t applyComparison(BinaryOp op, T a, T b) {
    switch (op) {
    case BinaryOp::equal: return a == b;
    case BinaryOp::notEqual: return a != b;
    case BinaryOp::greater: return a > b;
    case BinaryOp::greaterEqual: return a >= b;
    case BinaryOp::less: return a < b;
    case BinaryOp::lessEqual: return a <= b;
    case BinaryOp::logicalAnd: return (a != 0) && (b != 0);
    case BinaryOp::logicalOr: return (a != 0) || (b != 0);
    case BinaryOp::logicalXor: return (a != 0) != (b != 0);
    default: return 0;
    }
}

// Calls body(f) with f the float arithmetic of `op`: the common operations as function objects
// of their own types, so that the loops over rows are compiled, and vectorised, once for each
// instead of choosing the operation per element.
template <class Body> void withFloatArithmetic(BinaryOp op, Body body) {
    switch (op) {
    case BinaryOp::add: return body(std::plus<float>{});
    case BinaryOp::sub: return body(std::minus<float>{});
    case BinaryOp::mul: return body(std::multiplies<float>{});
    case BinaryOp::realDiv: return body(std::divides<float>{});
    case BinaryOp::maximum: return body([](float x, float y) { return std::max(x, y); });
    case BinaryOp::minimum: return body([](float x, float y) { return std::min(x, y); });
    // floorDiv, mod and pow share this one type and keep the switch inside applyArithmetic.
    default: return body([op](float x, float y) { return applyArithmetic(op, x, y); });
    }
}

// out[i] = f(x[i · sx], y[i · sy]) along a row, each stride 0 or 1 (out may be x or y).
template <class In, class Out, class F>
void binaryRow(F f, const In* x, std::int64_t sx, const In* y, std::int64_t sy, Out* out, std::int64_t length) {
    // The three loops separate the stride cases so that the common one, two full rows, has plain
    // consecutive accesses. The last branch is reached with sy = 1 and sx = 0, a single x against
    // a row of y.
    if (sx == 1 && sy == 1) {
        for (std::int64_t i = 0; i < length; ++i)
            out[i] = f(x[i], y[i]);
    } else if (sy == 0) {
        // Read once before the loop, so that writes to out cannot change it and the compiler need
        // not reload it for each element.
        const In vy = y[0];
        for (std::int64_t i = 0; i < length; ++i)
            out[i] = f(x[i * sx], vy);
    } else {
        for (std::int64_t i = 0; i < length; ++i)
            out[i] = f(x[i * sx], y[i]);
    }
}

// Rows of the broadcast walk, each rounded to half precision as soon as it is written when the
// result is fp16.
template <class In, class Out, class F> void binaryLoop(RunContext& context, const In* a, const In* b, Out* out, F f) {
    // Finds for each output row where the rows of a and b start. An operand that is repeated along
    // the row has stride 0: adding [2, 1] to [2, 3] uses one value of the first for each row of
    // three.
    const Broadcast walk(context.output(0).shape(), {&context.input(0).shape(), &context.input(1).shape()});
    const auto sa = walk.rowStride(0);
    const auto sb = walk.rowStride(1);
    const bool toHalf = context.output(0).type() == MilElementType::fp16;
    walk.forAllRows(context.pool(), [&](std::int64_t o, const auto& offsets, std::int64_t length) {
        Out* ro = out + o;
        binaryRow(f, a + offsets[0], sa, b + offsets[1], sb, ro, length);
        // Comparisons and integer results have an int32 Out, for which no rounding code is
        // generated.
        if constexpr (std::is_same_v<Out, float>) {
            if (toHalf) accelerate::roundToHalf({ro, static_cast<std::size_t>(length)});
        }
    });
}

bool isArithmetic(BinaryOp op) { return !isComparison(op) && !isLogical(op); }

// Two elementwise operations of floats in one pass: t = first(a, b), then second(t, c) (or, at
// `position` 1, second(c, t)), each rounded as an fp16 result holds it, so that t is never
// written out and read back. Made by the plan where t has no other reader and c does not
// widen it.
class BinaryChainKernel final : public OpKernel {
public:
    BinaryChainKernel(BinaryOp first, BinaryOp second, std::size_t position)
        : first_(first), second_(second), position_(position) {}

    // The result must have the shape of t = first(a, b), because run keeps t in the output row
    // itself. With a of [4, 1] and b of [1, 3], t is [4, 3]: c of [3] fits, while c of [2, 4, 3]
    // would widen it and is refused. If a and b do not broadcast, out is empty too, so *t is not
    // read.
    void inferShapes(ShapeContext& context) const override {
        requireFloat(context, {0, 1, 2});
        const auto t = broadcastShapes(context.shape(0), context.shape(1));
        const auto out = t ? broadcastShapes(*t, context.shape(2)) : std::nullopt;
        if (!out || *out != *t) context.fail("takes operands that do not broadcast to one shape");
        context.setOutput(0, context.type(0), *t);
    }

    void run(RunContext& context) const override {
        const auto& a = context.input(0);
        const auto& b = context.input(1);
        const auto& c = context.input(2);
        auto& result = context.output(0);
        const Broadcast walk(result.shape(), {&a.shape(), &b.shape(), &c.shape()});
        const auto sa = walk.rowStride(0), sb = walk.rowStride(1), sc = walk.rowStride(2);
        const bool toHalf = result.type() == MilElementType::fp16;
        float* out = result.floats();
        // Both operations finish on one row before the next row starts, which keeps t in the cache
        // between them.
        walk.forAllRows(context.pool(), [&](std::int64_t o, const auto& offsets, std::int64_t length) {
            float* row = out + o;
            const float* rc = c.floats() + offsets[2];
            const auto rounded = [&] {
                if (toHalf) accelerate::roundToHalf({row, static_cast<std::size_t>(length)});
            };
            // Writes t into the output row, which then serves as its only storage.
            withFloatArithmetic(first_, [&](auto f) {
                binaryRow(f, a.floats() + offsets[0], sa, b.floats() + offsets[1], sb, row, length);
            });
            // The rounding between the steps keeps the result equal to that of two separate
            // operations. In fp16, 2048 + 1 rounds to 2048, so subtracting 2048 gives 0. Without
            // this step it would give 1.
            rounded();
            withFloatArithmetic(second_, [&](auto g) {
                // The row is both x and out here, which binaryRow allows: with stride 1 each
                // element is read before it is overwritten.
                if (position_ == 0) {
                    binaryRow(g, row, 1, rc, sc, row, length);
                } else {
                    // Swaps the arguments of g rather than the rows, so t stays the x operand with
                    // stride 1. The order matters for operations such as sub: with t = 5 and c =
                    // 8, position 0 gives -3 and position 1 gives 3.
                    binaryRow([&g](float x, float y) { return g(y, x); }, row, 1, rc, sc, row, length);
                }
            });
            rounded();
        });
    }

    bool roundsHalfResults() const override { return true; }

private:
    BinaryOp first_;
    BinaryOp second_;
    // Which operand of second t is: 0 for the left, 1 for the right. followedByOperation refuses
    // any other value.
    std::size_t position_;
};

// An elementwise operation of two operands, which broadcast.
class BinaryKernel final : public OpKernel {
public:
    explicit BinaryKernel(BinaryOp op) : op_(op) {}

    void inferShapes(ShapeContext& context) const override {
        const auto ta = context.type(0);
        const auto tb = context.type(1);
        // Floats of different widths may be mixed, and so may integers of different types. Any
        // other pair must match exactly. A float with a non-float is refused, and run relies on
        // this when it picks the storage from a alone.
        if (isFloat(ta) != isFloat(tb) || (!isFloat(ta) && ta != tb && !(isInteger(ta) && isInteger(tb))))
            context.fail("takes operands of " + typeName(ta) + " and " + typeName(tb));
        if (isLogical(op_) && ta != MilElementType::boolean) context.fail("needs bool operands");
        if (isArithmetic(op_) && ta == MilElementType::boolean)
            context.fail("takes bool operands where it needs numbers");
        const auto shape = broadcastShapes(context.shape(0), context.shape(1));
        if (!shape) {
            context.fail("cannot broadcast " + describe(context.shape(0)) + " with " + describe(context.shape(1)));
        }
        // Arithmetic derives its type from both operands, while comparisons and logic give bool.
        const auto type = isArithmetic(op_) ? productType(context, 0, 1) : MilElementType::boolean;
        context.setOutput(0, type, *shape);
    }

    void run(RunContext& context) const override {
        const auto op = op_;
        const auto& a = context.input(0);
        const auto& b = context.input(1);
        auto& out = context.output(0);
        // Picks the element type once per run. Logic operations do not reach the float branch,
        // since inferShapes requires bool operands for them, so testing for comparisons is enough
        // here.
        if (a.storage() == MilTensor::Storage::float32) {
            if (isComparison(op)) {
                binaryLoop(context, a.floats(), b.floats(), out.ints(),
                           [op](float x, float y) { return applyComparison(op, x, y); });
            } else {
                // The operation is chosen outside the walk over rows, so binaryLoop is
                // instantiated for each function type.
                withFloatArithmetic(op, [&](auto f) { binaryLoop(context, a.floats(), b.floats(), out.floats(), f); });
            }
        } else if (!isArithmetic(op)) {
            binaryLoop(context, a.ints(), b.ints(), out.ints(),
                       [op](std::int32_t x, std::int32_t y) { return applyComparison(op, x, y); });
        } else {
            binaryLoop(context, a.ints(), b.ints(), out.ints(),
                       [op](std::int32_t x, std::int32_t y) { return applyArithmetic(op, x, y); });
        }
    }

    bool roundsHalfResults() const override { return true; }
    bool broadcastsInputs() const override { return true; }

    // Offers one kernel for this operation and the next, where position tells which operand of
    // next is this result. Null means they cannot be joined, as when either is a comparison or
    // logic operation. A BinaryChainKernel is not a BinaryKernel, so it is not accepted as next.
    // Types are not looked at here: the chain's own inferShapes requires floats.
    std::unique_ptr<const OpKernel> followedByOperation(const OpKernel& next, std::size_t position) const override {
        const auto* second = dynamic_cast<const BinaryKernel*>(&next);
        if (!second || !isArithmetic(op_) || !isArithmetic(second->op_) || position > 1) return nullptr;
        return std::make_unique<BinaryChainKernel>(op_, second->op_, position);
    }

private:
    BinaryOp op_;
};

std::unique_ptr<const OpKernel> binaryKernel(BinaryOp op) { return std::make_unique<BinaryKernel>(op); }

void registerBinaries(OpRegistry& registry) {
    const std::pair<const char*, BinaryOp> binaries[] = {
        {"add", BinaryOp::add},
        {"sub", BinaryOp::sub},
        {"mul", BinaryOp::mul},
        {"real_div", BinaryOp::realDiv},
        {"floor_div", BinaryOp::floorDiv},
        {"mod", BinaryOp::mod},
        {"pow", BinaryOp::pow},
        {"maximum", BinaryOp::maximum},
        {"minimum", BinaryOp::minimum},
        {"equal", BinaryOp::equal},
        {"not_equal", BinaryOp::notEqual},
        {"greater", BinaryOp::greater},
        {"greater_equal", BinaryOp::greaterEqual},
        {"less", BinaryOp::less},
        {"less_equal", BinaryOp::lessEqual},
        {"logical_and", BinaryOp::logicalAnd},
        {"logical_or", BinaryOp::logicalOr},
        {"logical_xor", BinaryOp::logicalXor},
    };
    for (const auto& entry : binaries) {
        // Copied out of the entry because binaries is a local array, gone by the time the
        // registered callback runs.
        const auto op = entry.second;
        registry.addKernel(entry.first, [op](OpBuilder& builder) {
            builder.requireOutputs(1);
            builder.input("x");
            builder.input("y");
            return binaryKernel(op);
        });
    }
}

// ---- select, logical_not, cast, identity ----

template <class T> void selectLoop(RunContext& context, const T* a, const T* b, T* out) {
    const auto* cond = context.input(0).ints();
    const Broadcast walk(context.output(0).shape(),
                         {&context.input(0).shape(), &context.input(1).shape(), &context.input(2).shape()});
    const auto sc = walk.rowStride(0);
    const auto sa = walk.rowStride(1);
    const auto sb = walk.rowStride(2);
    walk.forAllRows(context.pool(), [&](std::int64_t o, const auto& offsets, std::int64_t length) {
        for (std::int64_t i = 0; i < length; ++i)
            out[o + i] = cond[offsets[0] + i * sc] ? a[offsets[1] + i * sa] : b[offsets[2] + i * sb];
    });
}

std::unique_ptr<const OpKernel> selectKernel() {
    return makeKernel(
        [](ShapeContext& context) {
            // Compares the storage used for computing, not the exact types, so a and b may differ
            // in type as long as the same loop can read both.
            if (MilTensor::computingStorage(context.type(1)) != MilTensor::computingStorage(context.type(2)))
                context.fail("takes a and b of different types");
            // Broadcasts in two steps, condition with a and then that shape with b, so either step
            // can leave the shape empty.
            auto shape = broadcastShapes(context.shape(0), context.shape(1));
            if (shape) shape = broadcastShapes(*shape, context.shape(2));
            if (!shape) context.fail("cannot broadcast its three operands");
            // When the types differ, the result takes a's type unless context.value(1) holds
            // something, in which case it takes b's.
            const auto type =
                context.type(1) == context.type(2) || !context.value(1) ? context.type(1) : context.type(2);
            context.setOutput(0, type, *shape);
        },
        [](RunContext& context) {
            auto& out = context.output(0);
            if (out.storage() == MilTensor::Storage::float32) {
                selectLoop(context, context.input(1).floats(), context.input(2).floats(), out.floats());
            } else {
                selectLoop(context, context.input(1).ints(), context.input(2).ints(), out.ints());
            }
        },
        true);
}

// A float truncated toward zero into [lowest, highest] (NaN gives 0).
std::int64_t truncated(double value, std::int64_t lowest, std::int64_t highest) {
    // NaN is the one value unequal to itself. It has to be caught before the clamp, which would
    // let it through to a conversion that is undefined for NaN.
    if (value != value) return 0;
    // Clamping comes before the conversion, because converting a double outside the integer's
    // range is undefined. For a range of 0 to 255, 300.7 gives 255 and -1.5 gives 0.
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), double(lowest), double(highest)));
}

// An integer wrapped into an integer type of `bits` bits, as a two's-complement store would.
std::int64_t wrapped(std::int64_t value, int bits, bool isSigned) {
    // Keeps the low bits. The shift requires bits to be less than 64.
    const auto mask = (std::uint64_t{1} << bits) - 1;
    auto low = static_cast<std::uint64_t>(value) & mask;
    // A set top bit means a negative number, so 2^bits is subtracted. With 8 signed bits, 200
    // becomes 200 - 255 - 1 = -56, while 300 keeps its low bits 44 and stays positive.
    if (isSigned && (low >> (bits - 1)) != 0)
        return static_cast<std::int64_t>(low) - static_cast<std::int64_t>(mask) - 1;
    return static_cast<std::int64_t>(low);
}

// Casts the elements [begin, end) of x (float32 or int32 storage, of type T) into `out`.
template <class T> void castRange(const T* in, MilTensor& out, std::int64_t begin, std::int64_t end) {
    const auto target = out.type();
    // Bool is handled before the integer paths because it tests for nonzero: 0.5 gives 1, where
    // truncation would give 0, and 256 gives 1, where keeping the low 8 bits would give 0.
    if (target == MilElementType::boolean) {
        for (auto i = begin; i < end; ++i)
            out.ints()[i] = in[i] != 0;
    } else if (isFloat(target)) {
        for (auto i = begin; i < end; ++i)
            out.floats()[i] = static_cast<float>(in[i]);
        // Integers beyond 2^24 may already have been rounded by the conversion to float. This
        // rounds again for a half-precision target.
        roundHalfResults(out, begin, end);
    } else if constexpr (std::is_same_v<T, float>) {
        // Floats saturate at the limits of the target while integers wrap below: for int8, 300.0
        // gives 127 but the integer 300 gives 44.
        for (auto i = begin; i < end; ++i)
            out.ints()[i] = static_cast<std::int32_t>(truncated(in[i], lowestValue(target), highestValue(target)));
    } else {
        for (auto i = begin; i < end; ++i)
            out.ints()[i] = static_cast<std::int32_t>(wrapped(in[i], bitWidth(target), isSigned(target)));
    }
}

std::unique_ptr<const OpKernel> castKernel(MilElementType target) {
    return makeKernel([target](ShapeContext& context) { context.setOutput(0, target, context.shape(0)); },
                      [](RunContext& context) {
                          const auto& x = context.input(0);
                          auto& out = context.output(0);
                          // Calls the lambda with a value whose type is the element type of x.
                          // Only that type is used, to select the castRange instantiation. The
                          // target type is looked up inside castRange, from the output.
                          withElementType(x.storage(), [&](auto tag) {
                              using T = decltype(tag);
                              const T* in = elementsOf<T>(x);
                              parallelRanges(
                                  context.pool(), x.count(), copyGrain,
                                  [&](std::int64_t begin, std::int64_t end) { castRange(in, out, begin, end); });
                          });
                      },
                      true);
}

void registerOthers(OpRegistry& registry) {
    // The order of the input calls fixes the indices that selectKernel uses: 0 for the condition,
    // 1 for a and 2 for b.
    registry.addKernel("select", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("cond");
        builder.input("a");
        builder.input("b");
        return selectKernel();
    });
    registry.addKernel("logical_not", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("x");
        return makeKernel(
            [](ShapeContext& context) {
                if (context.type(0) != MilElementType::boolean) context.fail("needs a bool operand");
                context.setOutput(0, MilElementType::boolean, context.shape(0));
            },
            [](RunContext& context) {
                const auto* in = context.input(0).ints();
                auto* out = context.output(0).ints();
                parallelRanges(context.pool(), context.input(0).count(), copyGrain,
                               [&](std::int64_t begin, std::int64_t end) {
                                   // Reads bools from int32 elements and writes exactly 0 or 1,
                                   // whatever nonzero value stood for true.
                                   for (auto i = begin; i < end; ++i)
                                       out[i] = in[i] == 0;
                               });
            });
    });
    registry.addKernel("cast", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("x");
        const auto name = builder.text("dtype");
        const auto target = elementTypeFromName(name);
        // The null test must come first, since the others read the type. uint32 is refused
        // separately: the upper half of its range does not fit the int32 elements that castRange
        // writes.
        if (!target || !isComputable(*target) || *target == MilElementType::uint32)
            builder.fail("casts to the unsupported type " + name);
        return castKernel(*target);
    });
    registry.addKernel("identity", [](OpBuilder& builder) {
        builder.requireOutputs(1);
        builder.input("x");
        return makeKernel([](ShapeContext& context) { context.setOutput(0, context.type(0), context.shape(0)); },
                          [](RunContext& context) { copyTensor(context.pool(), context.input(0), context.output(0)); },
                          true);
    });
}

} // namespace

// Entry point of these operations, since everything above sits in an unnamed namespace. The
// operations become available once this has run on the registry.
void registerElementwiseOps(OpRegistry& registry) {
    registerUnaries(registry);
    registerBinaries(registry);
    registerOthers(registry);
}

} // namespace platform::coreml::mlprogram::ops
