/*
 * Checks a concrete shape against a feature's constraint and words the reason for a refusal. The
 * constraint's type picks one rule; only the unspecified rule looks at the declared shape, and an
 * empty string stands for acceptance throughout.
 */
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>

namespace platform::coreml {

std::string describeShape(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(shape[k]);
    }
    return text + "]";
}

std::string MLMultiArrayShapeConstraint::mismatch(const std::vector<std::int64_t>& shape,
                                                  const std::vector<std::int64_t>& declared) const {
    const std::string given = "shape " + describeShape(shape);
    switch (type) {
    case Type::enumerated:
        // The whole vector must match, so rank and order count: [3, 1] does not satisfy a listed
        // [1, 3].
        if (std::find(enumeratedShapes.begin(), enumeratedShapes.end(), shape) != enumeratedShapes.end()) return {};
        return given + " is not one of the enumerated shapes";
    case Type::range:
        if (shape.size() != sizeRangeForDimension.size()) return given + " has the wrong rank";
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const auto& range = sizeRangeForDimension[k];
            // Both bounds are inclusive. With the default range, lower 1 and upper -1, a size of
            // 500 passes and 0 is refused.
            if (shape[k] < range.lowerBound || (range.upperBound >= 0 && shape[k] > range.upperBound)) {
                return given + " is outside the allowed range of dimension " + std::to_string(k);
            }
        }
        return {};
    case Type::unspecified: break;
    }
    if (declared.empty()) return {}; // no declared shape: any shape
    if (shape.size() != declared.size()) return given + " does not match " + describeShape(declared);
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // Declared [1, 0, 20] accepts [1, 7, 20] and refuses [1, 7, 21].
        if (declared[k] > 0 && shape[k] != declared[k]) return given + " does not match " + describeShape(declared);
    }
    return {};
}

} // namespace platform::coreml
