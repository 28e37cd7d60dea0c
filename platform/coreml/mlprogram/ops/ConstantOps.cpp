// The compressed constant forms, expanded once at load into dense tensors of the weight's own
// type (fp16 results are kept in half precision): affine dequantisation, casts, look-up-table
// palettes, sparse masks and block-wise shift and scale.
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/PackedBits.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <bit>

namespace platform::coreml::mlprogram::ops {
namespace {

// A dense weight being written: float results go to half storage for fp16, float32 otherwise;
// integer results to int32 storage.
class DenseWeight {
public:
    DenseWeight(MilElementType type, MilShape shape)
        : tensor_(type, std::move(shape),
                  type == MilElementType::fp16 ? MilTensor::Storage::float16 : MilTensor::computingStorage(type)) {}

    void set(std::int64_t i, double value) {
        switch (tensor_.storage()) {
        case MilTensor::Storage::float16: tensor_.halves()[i] = accelerate::doubleToHalf(value); break;
        case MilTensor::Storage::float32: tensor_.floats()[i] = static_cast<float>(value); break;
        case MilTensor::Storage::int32: tensor_.ints()[i] = static_cast<std::int32_t>(value); break;
        }
    }
    MilTensor take() { return std::move(tensor_); }

private:
    MilTensor tensor_;
};

const MilTensor& constantInput(OpBuilder& builder, const std::string& name) {
    const auto k = builder.input(name);
    builder.acceptHalfStorage(k);
    const auto* tensor = builder.constant(k);
    if (!tensor) builder.fail("needs a constant " + name);
    return *tensor;
}

MilShape shapeParameter(OpBuilder& builder, const MilTensor& shape) {
    if (!isInteger(shape.type()) || shape.rank() != 1) builder.fail("needs a list of dimensions as shape");
    auto dims = shape.integers();
    if (!elementCount(dims, builder.maximumElements())) {
        builder.fail("would make a tensor of shape " + describe(dims) + ", more than this runtime allows");
    }
    return dims;
}

// The bytes of a uint8 tensor (held as int32 while loaded).
std::vector<std::byte> bytesOf(const MilTensor& tensor) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(tensor.count()));
    for (std::int64_t i = 0; i < tensor.count(); ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>(tensor.ints()[i] & 0xff);
    return bytes;
}

// scale · (data − zero point), the scale and zero point given per channel along `axis` or once.
std::vector<MilTensor> affineDequantize(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto& data = constantInput(builder, "quantized_data");
    const auto& zeroPoint = constantInput(builder, "zero_point");
    const auto& scale = constantInput(builder, "scale");
    const auto axis = normalizedAxis(builder, builder.integer("axis"), data.rank());
    if (!isInteger(data.type()) || !isFloat(scale.type())) builder.fail("needs integer data and a float scale");
    const AxisSplit split(data.shape(), axis);
    for (const auto* vector : {&zeroPoint, &scale}) {
        if (vector->count() != 1 && (vector->rank() != 1 || vector->count() != split.length))
            builder.fail("needs a zero point and a scale with one value or one per channel of axis " +
                         std::to_string(axis));
    }
    DenseWeight out(scale.type(), data.shape());
    for (std::int64_t i = 0; i < data.count(); ++i) {
        const auto channel = (i / split.inner) % split.length;
        const auto z = zeroPoint.at(zeroPoint.count() == 1 ? 0 : channel);
        const auto s = scale.at(scale.count() == 1 ? 0 : channel);
        out.set(i, s * (data.ints()[i] - z));
    }
    return {out.take()};
}

std::vector<MilTensor> castConstant(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto& source = constantInput(builder, "source_val");
    const auto target = builder.text("output_dtype");
    if (target != "fp32" || source.type() != MilElementType::fp16) builder.fail("casts only fp16 to fp32");
    return {source.widened().retyped(MilElementType::fp32)};
}

// The iOS 16 palette: `indices` packed n-bit into bytes, one table of 2^n entries, a shape.
std::vector<MilTensor> paletteWithShape(OpBuilder& builder) {
    const auto& indices = constantInput(builder, "indices");
    const auto& lut = constantInput(builder, "lut");
    const auto shape = shapeParameter(builder, constantInput(builder, "shape"));
    const auto entries = lut.count();
    const int bits = std::countr_zero(static_cast<std::uint64_t>(entries));
    if (lut.rank() != 1 || !std::has_single_bit(static_cast<std::uint64_t>(entries)) || bits < 1 || bits > 8 ||
        bits == 3 || bits == 5 || bits == 7) {
        builder.fail("needs a table of 2, 4, 16, 64 or 256 entries");
    }
    const auto count = *elementCount(shape, builder.maximumElements());
    if (indices.type() != MilElementType::uint8 || indices.count() * 8 < count * bits)
        builder.fail("needs uint8 indices holding " + std::to_string(count) + " packed " + std::to_string(bits) +
                     "-bit values");
    std::vector<std::int32_t> unpacked(static_cast<std::size_t>(count));
    unpackBits(bytesOf(indices), bits, false, unpacked);
    DenseWeight out(lut.type(), shape);
    for (std::int64_t i = 0; i < count; ++i)
        out.set(i, lut.at(unpacked[static_cast<std::size_t>(i)]));
    return {out.take()};
}

// The iOS 18 palette: indices of the output's shape (or of the shape with vector_axis divided
// by the vector size), tables per group of elements [g0, ..., g(K-1), 2^n, vector size].
std::vector<MilTensor> paletteWithGroups(OpBuilder& builder) {
    const auto& indices = constantInput(builder, "indices");
    const auto& lut = constantInput(builder, "lut");
    const auto rank = indices.rank();
    const int bits = bitWidth(indices.type());
    if (!isInteger(indices.type()) || isSigned(indices.type()) || bits > 8)
        builder.fail("needs indices of uint1, uint2, uint3, uint4, uint6 or uint8");
    if (lut.rank() != rank + 2 || lut.shape()[rank] != (std::int64_t{1} << bits))
        builder.fail("needs a table of rank " + std::to_string(rank + 2) + " with " + std::to_string(1 << bits) +
                     " entries per group");
    const auto vectorSize = lut.shape()[rank + 1];
    std::size_t vectorAxis = 0;
    if (vectorSize > 1) {
        vectorAxis = normalizedAxis(builder, builder.integer("vector_axis"), rank);
    } else if (builder.has("vector_axis")) {
        builder.ignore("vector_axis");
    }
    MilShape shape = indices.shape();
    if (vectorSize > 1) shape[vectorAxis] *= vectorSize;
    if (!elementCount(shape, builder.maximumElements()))
        builder.fail("would make a tensor larger than this runtime allows");
    std::vector<std::int64_t> block(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (lut.shape()[d] < 1 || shape[d] % lut.shape()[d] != 0)
            builder.fail("needs group counts that divide the output's dimensions");
        block[d] = shape[d] / lut.shape()[d];
    }
    const auto lutStrides = stridesOf(lut.shape());
    const auto outStrides = stridesOf(shape);
    const auto indexStrides = stridesOf(indices.shape());
    DenseWeight out(lut.type(), shape);
    const auto count = *elementCount(shape, builder.maximumElements());
    for (std::int64_t o = 0; o < count; ++o) {
        std::int64_t indexAt = 0;
        std::int64_t tableAt = 0;
        std::int64_t component = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            auto coordinate = (o / outStrides[d]) % shape[d];
            tableAt += (coordinate / block[d]) * lutStrides[d];
            if (vectorSize > 1 && d == vectorAxis) {
                component = coordinate % vectorSize;
                coordinate /= vectorSize;
            }
            indexAt += coordinate * indexStrides[d];
        }
        tableAt += indices.ints()[indexAt] * lutStrides[rank] + component;
        out.set(o, lut.at(tableAt));
    }
    return {out.take()};
}

std::vector<MilTensor> palette(OpBuilder& builder) {
    builder.requireOutputs(1);
    return builder.has("shape") ? paletteWithShape(builder) : paletteWithGroups(builder);
}

// Zeros except where the mask is set, which take the non-zero values in row-major order.
std::vector<MilTensor> sparseToDense(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto& values = constantInput(builder, "nonzero_data");
    const auto& mask = constantInput(builder, "mask");
    MilShape shape;
    std::vector<std::int32_t> bits;
    if (builder.has("shape")) {
        shape = shapeParameter(builder, constantInput(builder, "shape"));
        const auto count = *elementCount(shape, builder.maximumElements());
        if (mask.type() != MilElementType::uint8 || mask.count() * 8 < count)
            builder.fail("needs a uint8 mask with one bit per element");
        bits.resize(static_cast<std::size_t>(count));
        unpackBits(bytesOf(mask), 1, false, bits);
    } else {
        if (mask.type() != MilElementType::uint1) builder.fail("needs a uint1 mask");
        shape = mask.shape();
        bits.assign(mask.ints(), mask.ints() + mask.count());
    }
    if (values.rank() != 1) builder.fail("needs a list of non-zero values");
    DenseWeight out(values.type(), shape);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (!bits[i]) continue;
        if (next >= values.count()) builder.fail("has more set mask bits than non-zero values");
        out.set(static_cast<std::int64_t>(i), values.at(next++));
    }
    if (next != values.count()) builder.fail("has fewer set mask bits than non-zero values");
    return {out.take()};
}

// scale[block] · (data − offset[block]), blocks of data.shape / scale.shape elements per axis.
std::vector<MilTensor> blockwiseShiftScale(OpBuilder& builder) {
    builder.requireOutputs(1);
    const auto& data = constantInput(builder, "data");
    const auto& scale = constantInput(builder, "scale");
    const MilTensor* offset = nullptr;
    if (builder.has("offset")) offset = &constantInput(builder, "offset");
    const auto rank = data.rank();
    if (!isFloat(scale.type()) || scale.rank() != rank || (offset && offset->shape() != scale.shape()))
        builder.fail("needs a float scale (and offset) of the data's rank");
    std::vector<std::int64_t> block(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (scale.shape()[d] < 1 || data.shape()[d] % scale.shape()[d] != 0)
            builder.fail("needs scale dimensions that divide the data's");
        block[d] = data.shape()[d] / scale.shape()[d];
    }
    const auto dataStrides = stridesOf(data.shape());
    const auto scaleStrides = stridesOf(scale.shape());
    DenseWeight out(scale.type(), data.shape());
    for (std::int64_t i = 0; i < data.count(); ++i) {
        std::int64_t at = 0;
        for (std::size_t d = 0; d < rank; ++d)
            at += ((i / dataStrides[d]) % data.shape()[d] / block[d]) * scaleStrides[d];
        out.set(i, scale.at(at) * (data.at(i) - (offset ? offset->at(at) : 0.0)));
    }
    return {out.take()};
}

} // namespace

void registerConstantOps(OpRegistry& registry) {
    registry.addConstant("constexpr_affine_dequantize", affineDequantize);
    registry.addConstant("constexpr_cast", castConstant);
    registry.addConstant("constexpr_lut_to_dense", palette);
    registry.addConstant("constexpr_sparse_to_dense", sparseToDense);
    registry.addConstant("constexpr_blockwise_shift_scale", blockwiseShiftScale);
}

} // namespace platform::coreml::mlprogram::ops
