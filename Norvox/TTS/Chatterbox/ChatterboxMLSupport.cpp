/*
 * Moves tensor values between Core ML arrays, whose rows may be spread out in memory, and packed
 * storage. Both directions work a row at a time: the place of a row is worked out from the
 * strides, and its values are then copied or converted as one block, so the innermost stride is
 * checked first. Seeding a decoder state takes two passes, one that checks the caches and each
 * named buffer and one that writes, so a layout that fails the checks leaves the state as it was.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The storage offset (in elements) of row `row`: the row index unravelled over all but the
// last dimension, innermost first.
std::int64_t rowOffset(const MLMultiArray& array, std::int64_t row) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    std::int64_t offset = 0;
    // The test reads d before lowering it, so the body starts at the second-last dimension and
    // ends with 0; a one-dimensional array skips the loop and gives 0. With shape {2, 3, 5} and
    // strides {24, 8, 1}, row 4 is 4 % 3 = 1 step of 8, then 4 / 3 = 1 step of 24, so offset 32,
    // although the row's first value is logical index 20.
    for (std::size_t d = shape.size() - 1; d-- > 0;) {
        offset += (row % shape[d]) * strides[d];
        row /= shape[d];
    }
    return offset;
}

// Throws unless `array` holds float16 or float32 values in rows whose innermost stride is 1.
void requireRowStorage(const MLMultiArray& array) {
    const auto& strides = array.strides();
    // The block copies read a row as neighbouring elements, which holds only for stride 1. Outer
    // strides are free, since rowOffset follows them. An array without dimensions is turned away
    // here too, so the readers can ask for the last dimension.
    if (strides.empty() || strides.back() != 1) {
        throw ChatterboxError::processingFailed("innermost stride " + platform::coreml::describeShape(strides) +
                                                " unsupported");
    }
    const auto type = array.dataType();
    // The readers test for float16 and take everything else as float32, so any other type has to
    // stop here or its bytes would be read as floats.
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) {
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(platform::coreml::rawValue(type)));
    }
}

// Writes the logical values [first, first + destination.size()) of a checked array as float16,
// a row piece at a time: halves are copied as they are, floats converted. The caches are hundreds
// of megabytes, so they go to the state without a float copy in between.
void copyAsHalves(const MLMultiArray& array, std::int64_t first, std::span<std::uint16_t> destination) {
    // At least 1, because the width divides below and a last dimension of 0 would make that a
    // division by zero.
    const std::int64_t width = std::max<std::int64_t>(1, array.shape().back());
    const bool halves = array.dataType() == MLMultiArrayDataType::float16;
    std::size_t written = 0;
    while (written < destination.size()) {
        // A piece ends at the row's end or the destination's, whichever comes first, so a range
        // may start or stop inside a row. With width 5, first 8 and 6 values wanted, the first
        // piece is row 1 from column 3, min(6, 2) = 2 values; the second starts at index 10, row 2
        // column 0, and takes min(4, 5) = 4.
        const auto index = first + static_cast<std::int64_t>(written);
        const auto column = index % width;
        const auto count = std::min(destination.size() - written, static_cast<std::size_t>(width - column));
        const auto offset = rowOffset(array, index / width) + column;
        const auto piece = destination.subspan(written, count);
        if (halves) {
            // The offset counts elements, so the pointer is typed before it is added; only the
            // length passed to memcpy is in bytes.
            std::memcpy(piece.data(), static_cast<const std::uint16_t*>(array.dataPointer()) + offset,
                        count * sizeof(std::uint16_t));
        } else {
            platform::accelerate::convertFloatToHalf(
                std::span(static_cast<const float*>(array.dataPointer()) + offset, count), piece);
        }
        written += count;
    }
}

std::string layerName(const char* prefix, int layer) { return prefix + std::to_string(layer); }

// Throws unless the named buffer is packed float16 storage of at least `elements` values.
void requireHalfBuffer(platform::coreml::MLState& state, const std::string& name, std::int64_t elements) {
    // Filled inside the callback and thrown after the try block, so the catch below deals only
    // with errors raised while the buffer is being reached.
    std::string problem;
    try {
        state.withMultiArray(name, [&](MLMultiArray& buffer) {
            // Packed storage matters because writeLayer lays one flat span over the buffer's data
            // and ignores its strides; gaps between rows would shift the values after them.
            if (buffer.dataType() != MLMultiArrayDataType::float16 || !buffer.isContiguous()) {
                problem = "state buffer " + name + " is not packed float16";
            } else if (buffer.count() < elements) {
                problem = "state buffer " + name + " holds " + std::to_string(buffer.count()) + " values, needs " +
                          std::to_string(elements);
            }
        });
    } catch (const platform::LocalizedError&) {
        problem = "state has no buffer " + name;
    }
    if (!problem.empty()) throw ChatterboxError::processingFailed(problem);
}

// Relies on requireHalfBuffer having passed for the same name and element count: the cast to
// 16-bit values and the span's length are not checked again here.
void writeLayer(platform::coreml::MLState& state, const std::string& name, const MLMultiArray& cache,
                std::int64_t first, std::int64_t elements) {
    state.withMultiArray(name, [&](MLMultiArray& buffer) {
        auto* bits = static_cast<std::uint16_t*>(buffer.dataPointer());
        copyAsHalves(cache, first, std::span(bits, static_cast<std::size_t>(elements)));
    });
}

} // namespace

std::vector<float> ChatterboxMLSupport::floatBuffer(const MLMultiArray& array) {
    requireRowStorage(array);
    const auto& shape = array.shape();
    const auto type = array.dataType();
    const std::int64_t count = array.count();
    const std::int64_t width = shape.empty() ? 1 : shape.back();
    std::vector<float> result(static_cast<std::size_t>(count));
    if (count == 0) return result;
    // Shape {2, 3, 4} gives 24 / 4 = 6 rows of 4 values. With a last dimension of 1 each value is
    // a row of its own, and the outer strides alone place it.
    const std::int64_t rows = width > 1 ? count / width : count;
    const std::int64_t rowWidth = width > 1 ? width : 1;
    for (std::int64_t row = 0; row < rows; ++row) {
        const auto offset = rowOffset(array, row);
        // The destination advances by the row width and the source by its strides, so padding
        // between source rows is left out of the result.
        float* destination = result.data() + row * rowWidth;
        if (type == MLMultiArrayDataType::float16) {
            const auto* source = static_cast<const std::uint16_t*>(array.dataPointer()) + offset;
            platform::accelerate::convertHalfToFloat(std::span(source, static_cast<std::size_t>(rowWidth)),
                                                     std::span(destination, static_cast<std::size_t>(rowWidth)));
        } else {
            const auto* source = static_cast<const float*>(array.dataPointer()) + offset;
            std::memcpy(destination, source, static_cast<std::size_t>(rowWidth) * sizeof(float));
        }
    }
    return result;
}

void ChatterboxMLSupport::seedState(platform::coreml::MLState& state, const MLMultiArray& kvK, const MLMultiArray& kvV,
                                    int layerCount, std::int64_t layerElements) {
    requireRowStorage(kvK);
    requireRowStorage(kvV);
    // Negative values must go before the casts below, which would turn -1 into a huge unsigned
    // number.
    if (layerCount < 0 || layerElements < 0) throw ChatterboxError::processingFailed("negative cache layout");
    const auto needed = static_cast<std::uint64_t>(layerCount) * static_cast<std::uint64_t>(layerElements);
    for (const auto& [name, cache] : {std::pair{"kv_k", &kvK}, std::pair{"kv_v", &kvV}}) {
        const auto held = static_cast<std::uint64_t>(cache->count());
        if (held < needed) {
            throw ChatterboxError::processingFailed(std::string(name) + " holds " + std::to_string(held) +
                                                    " values, needs " + std::to_string(needed));
        }
    }
    // A loop of its own, ahead of the writing one: with both joined, a bad buffer in a late layer
    // would be found only after earlier layers had been overwritten.
    for (int layer = 0; layer < layerCount; ++layer) {
        requireHalfBuffer(state, layerName("kv_k_", layer), layerElements);
        requireHalfBuffer(state, layerName("kv_v_", layer), layerElements);
    }
    for (int layer = 0; layer < layerCount; ++layer) {
        // Layers lie end to end in the cache's logical order: with 6 elements per layer, layer 2
        // covers values 12 to 17.
        const auto first = static_cast<std::int64_t>(layer) * layerElements;
        writeLayer(state, layerName("kv_k_", layer), kvK, first, layerElements);
        writeLayer(state, layerName("kv_v_", layer), kvV, first, layerElements);
    }
}

} // namespace norvox
