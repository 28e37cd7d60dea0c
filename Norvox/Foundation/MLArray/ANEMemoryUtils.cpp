/*
 * Computes padded row layouts, allocates aligned arrays in them, makes views, and copies or
 * converts data between layouts. calculateOptimalStrides sets the layout that createAlignedArray
 * allocates and that createZeroCopyView uses when given no strides. leadingSpan and reach measure
 * a layout in two ways, by its nominal size and by its last element used, and bounds checks draw
 * on both. forEachRow drives the row-by-row work of strideAwareCopy and convertToFloat16, which
 * use it only with innermost strides of 1.
 */
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include "platform/accelerate/Float16.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

namespace norvox {
namespace {

using Error = ANEMemoryUtils::ANEMemoryError;
using Shape = ANEMemoryUtils::Shape;
using platform::coreml::MLMultiArray;

// The span in elements of a layout as the aligned layout counts it: stride(0) × shape(0), 0 for
// an empty shape. Gives none on overflow.
std::optional<std::int64_t> leadingSpan(const Shape& shape, const Shape& strides) {
    if (shape.empty()) return 0;
    std::int64_t span = 0;
    if (__builtin_mul_overflow(strides[0], shape[0], &span)) return std::nullopt;
    return span;
}

// One past the highest element offset of an array without negative strides; 0 when it is empty.
std::int64_t reach(const MLMultiArray& array) {
    if (array.count() == 0) return 0;
    std::int64_t highest = 0;
    for (std::size_t k = 0; k < array.shape().size(); ++k)
        highest += (array.shape()[k] - 1) * array.strides()[k];
    return highest + 1;
}

// Walks every index of the outer dimensions in row-major order and calls row(sourceOffset,
// destinationOffset) with the element offsets of each innermost row.
void forEachRow(const MLMultiArray& source, const MLMultiArray& destination,
                const std::function<void(std::int64_t, std::int64_t)>& row) {
    const auto& shape = source.shape();
    if (source.count() == 0) return;
    const std::size_t outer = shape.size() - 1;
    std::vector<std::int64_t> index(outer, 0);
    while (true) {
        std::int64_t from = 0, to = 0;
        for (std::size_t k = 0; k < outer; ++k) {
            from += index[k] * source.strides()[k];
            to += index[k] * destination.strides()[k];
        }
        row(from, to);
        std::size_t k = outer;
        // Counts like an odometer: with outer dimensions 2 and 3, index (0, 2) wraps to (1, 0).
        // When the outermost index wraps too, k reaches 0 and the walk ends.
        while (k > 0 && ++index[k - 1] == shape[k - 1])
            index[--k] = 0;
        if (k == 0) return;
    }
}

std::string errorText(Error::Case errorCase) {
    // The number is the enum value, so invalidShape reads "error 1" and reordering the cases
    // changes the text.
    return "The operation couldn\u2019t be completed. (norvox.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}

} // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case errorCase)
    : platform::LocalizedError(errorText(errorCase)), case_(errorCase) {}

Shape ANEMemoryUtils::calculateOptimalStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    if (shape.size() < 2) return strides;
    const auto inner = shape.back();
    strides[shape.size() - 2] = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Runs from the inside outwards because each stride needs the next inner one: shape {2, 3, 10}
    // gives strides {48, 16, 1}, with the 10 rounded up to 16.
    for (std::size_t k = shape.size() - 2; k-- > 0;)
        strides[k] = strides[k + 1] * shape[k + 1];
    return strides;
}

int ANEMemoryUtils::getElementSize(DataType dataType) {
    switch (dataType) {
    case DataType::float16: return 2;
    case DataType::float64: return 8;
    default: return 4;
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const Shape& shape, DataType dataType,
                                                                 bool zeroClear) {
    bool sane = true;
    std::int64_t bound = 1; // the product of (dimension + 16) bounds every stride and the span
    // Adding 16 covers the rounding of the innermost dimension and keeps a zero dimension from
    // hiding an overflow in the strides.
    for (auto dimension : shape) {
        if (dimension < 0) {
            sane = false;
        } else if (dimension > std::numeric_limits<std::int64_t>::max() - aneTileSize ||
                   __builtin_mul_overflow(bound, dimension + aneTileSize, &bound)) {
            throw ANEMemoryError(Error::Case::allocationFailed);
        }
    }
    // A negative dimension is left to the array type to refuse, over a minimal allocation.
    const auto strides = sane ? calculateOptimalStrides(shape) : Shape(shape.size(), 1);
    std::int64_t bytes = 0;
    // The span can be dereferenced because bound has already ruled out overflow; only the scaling
    // to bytes still needs a check.
    if (sane && __builtin_mul_overflow(*leadingSpan(shape, strides), getElementSize(dataType), &bytes)) {
        throw ANEMemoryError(Error::Case::allocationFailed);
    }
    if (bytes > std::numeric_limits<std::int64_t>::max() - aneAlignment)
        throw ANEMemoryError(Error::Case::allocationFailed);
    // Rounds up to whole 64-byte units: 40 bytes become 64 and 384 stay 384. An empty array still
    // gets 64 bytes, so there is a real pointer to hand over and free.
    bytes = bytes > 0 ? (bytes + aneAlignment - 1) / aneAlignment * aneAlignment : aneAlignment;

    void* memory = nullptr;
    if (::posix_memalign(&memory, aneAlignment, static_cast<std::size_t>(bytes)) != 0 || !memory) {
        throw ANEMemoryError(Error::Case::allocationFailed);
    }
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    // Until the array exists, this function owns the memory, so a throwing constructor must not
    // leak it. Afterwards the deallocator frees it.
    try {
        return std::make_shared<MLMultiArray>(memory, shape, dataType, strides, [](void* bytes) { std::free(bytes); });
    } catch (...) {
        std::free(memory);
        throw;
    }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const std::shared_ptr<MLMultiArray>& from,
                                                                 std::int64_t offset, const Shape& shape,
                                                                 const std::optional<Shape>& strides) {
    const auto viewStrides = strides.value_or(calculateOptimalStrides(shape));
    const auto sourceSpan = leadingSpan(from->shape(), from->strides());
    if (offset < 0 || from->hasNegativeStride() || !sourceSpan) throw ANEMemoryError(Error::Case::invalidShape);
    // leadingSpan reads strides[0], so the early check runs only when there is one stride per
    // dimension.
    if (viewStrides.size() == shape.size()) {
        const auto viewSpan = leadingSpan(shape, viewStrides);
        std::int64_t end = 0;
        // A source of shape {4, 10} with strides {16, 1} spans 64 elements; a {2, 10} view with
        // the same strides spans 32, so offset 32 fits and offset 33 does not.
        if (!viewSpan || __builtin_add_overflow(offset, *viewSpan, &end) || end > *sourceSpan) {
            throw ANEMemoryError(Error::Case::invalidShape);
        }
    }
    // Offsets count elements, so 10 float32 elements move the start by 40 bytes; a view's start
    // therefore need not keep the 64-byte alignment.
    auto* start = static_cast<std::byte*>(from->dataPointer()) + offset * getElementSize(from->dataType());
    // The deallocator holds the source, so the view never outlives the storage it points into.
    auto view = std::make_shared<MLMultiArray>(start, shape, from->dataType(), viewStrides, [source = from](void*) {});
    // Strides that reach further than stride(0) x shape(0) must still end inside the source.
    if (view->hasNegativeStride() || reach(*view) > *sourceSpan - offset) {
        throw ANEMemoryError(Error::Case::invalidShape);
    }
    return view;
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
    // Returns before strides().back() is read, which needs at least one dimension.
    if (from.shape().empty()) return;
    if (from.dataType() != to.dataType()) throw ANEMemoryError(Error::Case::unsupportedDataType);
    if (from.shape() != to.shape() || from.strides().back() != 1 || to.strides().back() != 1 ||
        from.hasNegativeStride() || to.hasNegativeStride()) {
        throw ANEMemoryError(Error::Case::invalidShape);
    }
    if (from.count() == 0) return;
    const auto elementSize = static_cast<std::size_t>(getElementSize(from.dataType()));
    auto* source = static_cast<const std::byte*>(from.dataPointer());
    auto* destination = static_cast<std::byte*>(to.dataPointer());
    if (from.strides() == to.strides()) {
        // Shape {2, 10} with strides {16, 1} spans 32 and reaches 26, so one block will do.
        // Strides {4, 1} span 8 but reach 14, so the rows go one by one.
        const auto span = *leadingSpan(from.shape(), from.strides());
        // One block, padding included, unless overlapping rows reach past stride(0) × shape(0).
        if (reach(from) <= span) {
            std::memmove(destination, source, static_cast<std::size_t>(span) * elementSize);
            return;
        }
    }
    const auto rowBytes = static_cast<std::size_t>(from.shape().back()) * elementSize;
    // Moves only the elements of each row, so padding in the destination keeps its contents.
    forEachRow(from, to, [&](std::int64_t fromOffset, std::int64_t toOffset) {
        std::memmove(destination + toOffset * static_cast<std::int64_t>(elementSize),
                     source + fromOffset * static_cast<std::int64_t>(elementSize), rowBytes);
    });
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != DataType::float32) throw ANEMemoryError(Error::Case::unsupportedDataType);
    // Clearing is skipped because each element is written below; row padding stays uninitialised.
    auto converted = createAlignedArray(source.shape(), DataType::float16, false);
    if (source.strides().back() != 1) {
        for (std::int64_t i = 0; i < source.count(); ++i)
            converted->setValue(i, source.value(i));
        return converted;
    }
    const auto rowLength = static_cast<std::size_t>(source.shape().back());
    const auto* values = static_cast<const float*>(source.dataPointer());
    auto* halves = static_cast<std::uint16_t*>(converted->dataPointer());
    forEachRow(source, *converted, [&](std::int64_t fromOffset, std::int64_t toOffset) {
        platform::accelerate::convertFloatToHalf(std::span(values + fromOffset, rowLength),
                                                 std::span(halves + toOffset, rowLength));
    });
    return converted;
}

} // namespace norvox
