// The compressed constant forms, kept as they are stored (CompressedWeight: codes viewed in the
// weight file with their scales, offsets or tables), and casts.
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <bit>

namespace platform::coreml::mlprogram::ops {
namespace {

const MilTensor& constantInput(OpBuilder& builder, const std::string& name) {
    const auto k = builder.input(name);
    builder.acceptStoredForms(k);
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

// The bits of a uint8 tensor (packed bytes, as the weight file holds them, or an inline list)
// read as `count` packed elements of `type`.
MilTensor packedAs(const MilTensor& bytes, MilElementType type, std::int64_t count) {
    if (bytes.storage() == MilTensor::Storage::packed) {
        // The view keeps the tensor, and so the storage it views, alive.
        auto keep = std::make_shared<const MilTensor>(bytes);
        return MilTensor::view(type, {count}, MilTensor::Storage::packed, bytes.bytes(), keep, false);
    }
    const auto values = bytes.widened(); // int32, also when the bytes are themselves compressed
    MilTensor packed(type, {count}, MilTensor::Storage::packed);
    auto* into = static_cast<std::uint8_t*>(packed.bytes());
    const auto size = std::min<std::int64_t>(static_cast<std::int64_t>(packed.byteCount()), values.count());
    for (std::int64_t i = 0; i < size; ++i)
        into[i] = static_cast<std::uint8_t>(values.ints()[i] & 0xff);
    return packed;
}

// The unsigned type of 1, 2, 4, 6 or 8 bits.
MilElementType unsignedOfBits(int bits) {
    switch (bits) {
    case 1: return MilElementType::uint1;
    case 2: return MilElementType::uint2;
    case 4: return MilElementType::uint4;
    case 6: return MilElementType::uint6;
    default: return MilElementType::uint8;
    }
}

// A uint1 mask packed as the weight file holds it (an inline list of bits is packed here).
MilTensor packedMask(const MilTensor& mask) {
    if (mask.storage() == MilTensor::Storage::packed) return mask;
    const auto bits = mask.widened(); // int32, also when the mask is itself compressed
    MilTensor packed(mask.type(), mask.shape(), MilTensor::Storage::packed);
    auto* into = static_cast<std::uint8_t*>(packed.bytes());
    for (std::int64_t i = 0; i < bits.count(); ++i) {
        if (bits.ints()[i]) into[i / 8] = static_cast<std::uint8_t>(into[i / 8] | (1u << (i % 8)));
    }
    return packed;
}

// A per-channel vector (or a single value) as a grid over a tensor of `rank` dimensions.
MilTensor channelGrid(const MilTensor& vector, std::size_t rank, std::size_t axis) {
    MilShape grid(rank, 1);
    if (vector.count() != 1) grid[axis] = vector.count();
    return vector.reshaped(grid);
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
    const auto rank = data.rank();
    return {MilTensor::compressed(
        CompressedWeight::affine(data, channelGrid(scale, rank, axis), channelGrid(zeroPoint, rank, axis)))};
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
    const auto packed = packedAs(indices, unsignedOfBits(bits), count);
    MilShape tableShape(shape.size(), 1);
    tableShape.push_back(entries);
    tableShape.push_back(1);
    return {
        MilTensor::compressed(CompressedWeight::palette(shape, packed.reshaped(shape), lut.reshaped(tableShape), 0))};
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
    if (vectorSize < 1) builder.fail("needs vectors of at least one element in its table");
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
    for (std::size_t d = 0; d < rank; ++d) {
        if (lut.shape()[d] < 1 || shape[d] % lut.shape()[d] != 0)
            builder.fail("needs group counts that divide the output's dimensions");
    }
    return {MilTensor::compressed(CompressedWeight::palette(shape, indices, lut, vectorAxis))};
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
    MilTensor bits;
    if (builder.has("shape")) {
        const auto shape = shapeParameter(builder, constantInput(builder, "shape"));
        const auto count = *elementCount(shape, builder.maximumElements());
        if (mask.type() != MilElementType::uint8 || mask.count() * 8 < count)
            builder.fail("needs a uint8 mask with one bit per element");
        bits = packedAs(mask, MilElementType::uint1, count).reshaped(shape);
    } else {
        if (mask.type() != MilElementType::uint1) builder.fail("needs a uint1 mask");
        bits = packedMask(mask);
    }
    if (values.rank() != 1) builder.fail("needs a list of non-zero values");
    auto weight = CompressedWeight::sparse(bits, values);
    if (weight->nonzeroCount() > values.count()) builder.fail("has more set mask bits than non-zero values");
    if (weight->nonzeroCount() < values.count()) builder.fail("has fewer set mask bits than non-zero values");
    return {MilTensor::compressed(std::move(weight))};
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
    for (std::size_t d = 0; d < rank; ++d) {
        if (scale.shape()[d] < 1 || data.shape()[d] % scale.shape()[d] != 0)
            builder.fail("needs scale dimensions that divide the data's");
    }
    return {MilTensor::compressed(CompressedWeight::affine(data, scale, offset ? *offset : MilTensor{}))};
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
