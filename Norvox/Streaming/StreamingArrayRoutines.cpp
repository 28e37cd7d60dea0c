/*
 * Cuts and joins rank-3 feature planes for streaming recognition and finds the top score of a
 * model output. The plane operations check their source, allocate a packed float32 result and go
 * through one strided copy, so any source layout ends up in the same form. The mel cache forms a
 * loop between chunks: the columns cut from the end of one chunk are what a caller passes to be
 * placed in front of the next.
 */
#include "Norvox/Streaming/StreamingArrayRoutines.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> newPlane(std::int64_t rows, std::int64_t columns) {
    return std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, rows, columns}, MLMultiArrayDataType::float32);
}

// Copies `columns` columns from `fromColumn` of every row below `rows` of a checked source into
// the packed float32 plane `out`, starting at its column `toColumn`.
void copyColumns(const MLMultiArray& source, std::int64_t rows, std::int64_t fromColumn, std::int64_t columns,
                 MLMultiArray& out, std::int64_t toColumn) {
    // Offsets count elements, not bytes. With a row stride of 1 and a column stride of 80, row 2
    // from column 3 starts at 2 * 1 + 3 * 80 = 242. In a 25-column target written from column 9,
    // the same row lands at 2 * 25 + 9 = 59.
    const StridedFloatReader reader(source);
    auto* target = static_cast<float*>(out.dataPointer());
    const auto outColumns = out.shape()[2];
    const auto rowStride = source.strides()[1];
    const auto columnStride = source.strides()[2];
    for (std::int64_t i = 0; i < rows; ++i)
        reader.copy(i * rowStride + fromColumn * columnStride, columnStride, columns,
                    target + i * outColumns + toColumn);
}

} // namespace

void StreamingArrayRoutines::checkPlane(const MLMultiArray& source, std::string_view name) {
    const auto& shape = source.shape();
    // A batch larger than 1 passes, but the copies read only batch 0. The rank test comes first
    // because shape[0] needs at least one dimension.
    if (shape.size() != 3 || shape[0] < 1) {
        throw ASRError::processingFailed(std::string(name) + " must have rank 3 with a batch, not " +
                                         platform::coreml::describeShape(shape));
    }
    const auto type = source.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw ASRError::processingFailed(std::string(name) + " must hold float32 or float16 elements");
    }
}

StreamingArrayRoutines::Array StreamingArrayRoutines::prependMelCache(const MLMultiArray* melCache,
                                                                      const MLMultiArray& chunkMel,
                                                                      std::int64_t preEncodeCache,
                                                                      std::int64_t totalMelFrames) {
    checkPlane(chunkMel, "chunk mel");
    const auto rows = chunkMel.shape()[1];
    auto output = newPlane(rows, totalMelFrames);
    if (melCache) {
        checkPlane(*melCache, "mel cache");
        const auto cached = melCache->shape()[2];
        // Rows must match because the copy walks the chunk's row count in both arrays. A wider
        // cache would run into the columns reserved for the chunk.
        if (melCache->shape()[1] != rows || cached > preEncodeCache) {
            throw ASRError::processingFailed("mel cache " + platform::coreml::describeShape(melCache->shape()) +
                                             " does not fit in front of the chunk");
        }
        // A short cache is aligned left: with 5 cached columns and a preEncodeCache of 9, columns
        // 5 to 8 stay zero and the chunk still starts at 9.
        copyColumns(*melCache, rows, 0, cached, *output, 0);
    }
    // With totalMelFrames 25 and preEncodeCache 9 there is room for 16 frames: a chunk of 20 loses
    // its last 4, and a chunk of 10 leaves columns 19 to 24 zero. With no room the result is zero
    // or negative and the copy is skipped.
    const auto frames = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    if (frames > 0) copyColumns(chunkMel, rows, 0, frames, *output, preEncodeCache);
    return output;
}

StreamingArrayRoutines::Array StreamingArrayRoutines::extractMelCache(const MLMultiArray& chunkMel,
                                                                      std::int64_t preEncodeCache) {
    checkPlane(chunkMel, "chunk mel");
    const auto rows = chunkMel.shape()[1];
    const auto frames = chunkMel.shape()[2];
    // Clamped at both ends: 20 frames with a preEncodeCache of 9 keep columns 11 to 19, 5 frames
    // are all kept, and a negative preEncodeCache gives zero columns.
    const auto cached = std::max<std::int64_t>(0, std::min(frames, preEncodeCache));
    auto output = newPlane(rows, cached);
    copyColumns(chunkMel, rows, frames - cached, cached, *output, 0);
    return output;
}

StreamingArrayRoutines::Array StreamingArrayRoutines::extractColumn(const MLMultiArray& source, std::int64_t timeIndex,
                                                                    std::string_view name) {
    checkPlane(source, name);
    // The copy does no bounds check of its own here, so an index outside the columns must be
    // refused before its offset is computed.
    if (timeIndex < 0 || timeIndex >= source.shape()[2]) {
        throw ASRError::processingFailed(std::string(name) + " has no step " + std::to_string(timeIndex));
    }
    const auto rows = source.shape()[1];
    auto output = newPlane(rows, 1);
    copyColumns(source, rows, timeIndex, 1, *output, 0);
    return output;
}

std::int64_t StreamingArrayRoutines::argmax(const MLMultiArray& logits, std::vector<float>& scratch) {
    const auto count = logits.count();
    if (count < 1) throw ASRError::processingFailed("logits are empty");
    const auto type = logits.dataType();
    // Contiguous float32 can be searched in place, since position in memory then equals element
    // index. Other layouts and float16 go through the scratch copy.
    if (type == MLMultiArrayDataType::float32 && logits.isContiguous()) {
        const std::span values(static_cast<const float*>(logits.dataPointer()), static_cast<std::size_t>(count));
        return static_cast<std::int64_t>(platform::accelerate::maximumWithIndex(values).index);
    }
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        throw ASRError::processingFailed("logits must hold float32 or float16 elements");
    }
    // Resized to exactly this count, so values left from a longer earlier call are not searched;
    // reusing the vector saves an allocation when its capacity suffices.
    scratch.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        scratch[static_cast<std::size_t>(i)] = static_cast<float>(logits.value(i));
    return static_cast<std::int64_t>(platform::accelerate::maximumWithIndex(scratch).index);
}

} // namespace norvox
