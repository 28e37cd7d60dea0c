/*
 * Allocates, clears and describes the arrays passed between the diarizer's stages, translating the
 * allocator's error into the diarizer's own.
 */
#include "Norvox/Diarization/DiarizerArrays.hpp"

#include "Norvox/Diarization/DiarizerError.hpp"

#include <cstring>

namespace norvox {

std::shared_ptr<DiarizerArrays::MLMultiArray> DiarizerArrays::alignedFloats(ANEMemoryOptimizer& optimizer,
                                                                            const MLMultiArray::Shape& shape) {
    try {
        return optimizer.createAlignedArray(shape, platform::coreml::MLMultiArrayDataType::float32);
    } catch (const ANEMemoryOptimizer::Error&) {
        // Other exception types pass through unchanged.
        throw DiarizerError(DiarizerError::Case::memoryAllocationFailed);
    }
}

void DiarizerArrays::clear(MLMultiArray& array) {
    const auto span = array.storageSpan();
    // The span counts elements, so it is scaled by the element size to get bytes: 100 float32
    // values are 400 bytes. An empty span writes nothing.
    if (span > 0)
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(span) * platform::coreml::elementSize(array.dataType()));
}

std::string DiarizerArrays::describe(const MLMultiArray& array) {
    std::string text(platform::coreml::name(array.dataType()));
    text += " [";
    for (std::size_t i = 0; i < array.shape().size(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape()[i]);
    return text + "]";
}

} // namespace norvox
