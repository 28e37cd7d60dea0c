#pragma once

#include "platform/coreml/MLModelMetadata.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"
#include "platform/coreml/mlprogram/MilProgram.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// The root model of a model package ("model.mlmodel", a protobuf `Model` holding an ML Program),
// read into the program the MIL text parser builds: opsets spelled as compiled text spells them
// ("ios18"), weight references as "@model_path/weights/<file>". A plain value.
struct PackageModel {
    // The reader materialises at most this many entries (functions, operations, arguments,
    // variables, values, dimensions and inline constant values, counted together), so a small
    // hostile file cannot make it allocate without bound.
    static constexpr std::size_t largestEntryCount = std::size_t{1} << 21;
    // Deepest nesting of blocks, values and types, counted together.
    static constexpr int deepestNesting = 32;
    // Largest rank of a tensor type.
    static constexpr std::size_t largestRank = 32;
    // The specification versions read: 6 (the first with ML Programs) to 10.
    static constexpr std::int32_t oldestVersion = 6;
    static constexpr std::int32_t newestVersion = 10;

    std::int32_t specificationVersion = 0;
    MilProgram program;
    std::string defaultFunction; // empty when the model names none
    MLModelMetadata metadata;
    std::vector<std::string> weightFiles; // file names in the weights folder the constants use, sorted
    std::string description;              // the `ModelDescription` message, as its bytes
    // The sizes the description allows the flexible features of each function (enumerated
    // shapes or a range per dimension), by function and feature name; features without one
    // are absent.
    std::map<std::string, std::map<std::string, MLMultiArrayShapeConstraint>> flexibleShapes;

    // Reads and checks the bytes of a "model.mlmodel" file: every tag, length, count, enum and
    // shape, the model kind (only ML Programs), and that the description's inputs, outputs and
    // states are those of the program's functions, of the same element types and fixed sizes,
    // and that their flexible shapes admit those sizes.
    // Throws PlatformError (MLModelErrorDomain, io) "<source>, byte <offset>: <what is wrong>".
    // Pure; safe from any thread.
    static PackageModel read(std::span<const std::uint8_t> bytes, const std::string& source);
};

} // namespace platform::coreml::mlprogram
