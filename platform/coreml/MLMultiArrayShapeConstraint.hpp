#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::coreml {

// Which shapes a multi-array feature accepts besides its declared one.
struct MLMultiArrayShapeConstraint {
    enum class Type : int { unspecified = 1, enumerated = 2, range = 3 };

    struct SizeRange {
        std::int64_t lowerBound = 1;  // smallest allowed size
        std::int64_t upperBound = -1; // largest allowed size; negative for no limit
        friend bool operator==(const SizeRange&, const SizeRange&) = default;
    };

    Type type = Type::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes; // the allowed shapes (enumerated)
    std::vector<SizeRange> sizeRangeForDimension;            // one range per dimension (range)

    // Why `shape` does not fit, given the feature's declared shape; empty when it fits.
    // Unspecified: any shape when none is declared, else the same rank and each dimension
    // equal to the declared one unless that is 0 or less (flexible). Enumerated: one of the listed shapes. Range: same
    // rank, every dimension within its range.
    std::string mismatch(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& declared) const;

    friend bool operator==(const MLMultiArrayShapeConstraint&, const MLMultiArrayShapeConstraint&) = default;
};

// "[1, 3, 20]".
std::string describeShape(const std::vector<std::int64_t>& shape);

} // namespace platform::coreml
