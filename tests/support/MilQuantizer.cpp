/*
 * Turns the large weight matrices of a bundle's MIL program into compressed constexpr operations.
 * The program is parsed and its operations visited in turn: a matrix that qualifies is read as
 * floats, quantized and replaced, while other weight data moves over byte for byte. Both routes
 * append to one new weight file and record the offsets it gives, since offsets into the old file
 * do not hold there. The printed program and the new weight file then replace those in a copy of
 * the bundle.
 */
#include "tests/support/MilQuantizer.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/mlprogram/MilParser.hpp"
#include "platform/coreml/mlprogram/MilPrinter.hpp"
#include "platform/coreml/mlprogram/WeightBlobFile.hpp"
#include "tests/support/MilBundle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace testsupport::mil {
namespace {

using namespace platform::coreml::mlprogram;

const std::string weightPath = "@model_path/weights/weight.bin";

// Gives the weight as floats whatever its stored type. Anything but fp32 is read as two-byte
// halves, so callers must pass only fp16 or fp32 literals.
std::vector<float> valuesOf(const WeightBlobFile& file, const MilProgram::Literal& literal, std::int64_t count) {
    const auto bytes = file.data(literal.blob->offset, literal.type.element, static_cast<std::uint64_t>(count));
    std::vector<float> values(static_cast<std::size_t>(count));
    if (literal.type.element == MilElementType::fp32) {
        std::memcpy(values.data(), bytes.data(), bytes.size());
        return values;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t half;
        std::memcpy(&half, bytes.data() + 2 * i, sizeof half);
        values[i] = platform::accelerate::halfToFloat(half);
    }
    return values;
}

// Stores the values in the new weight file at once and gives a literal that refers to them by path
// and offset. The element type must suit the values: codes for integer types, scales or table
// entries for float ones.
MilProgram::Value blobValue(WeightBlobWriter& weights, MilElementType element, const std::vector<std::int64_t>& dims,
                            const std::vector<double>& values) {
    MilProgram::Literal literal;
    literal.type = MilType::tensor(element, dims);
    literal.blob = MilProgram::Literal::Blob{weightPath, weights.addValues(std::string(name(element)), values)};
    MilProgram::Value value;
    value.kind = MilProgram::Value::Kind::literal;
    value.literal = std::move(literal);
    return value;
}

// The largest magnitude of values [first, first + count).
double largest(const std::vector<float>& w, std::size_t first, std::size_t count) {
    double most = 0;
    for (std::size_t i = first; i < first + count; ++i)
        most = std::max(most, std::abs(static_cast<double>(w[i])));
    return most;
}

// Symmetric codes of `bits` with one scale per `block` values.
void symmetric(const std::vector<float>& w, std::size_t block, int bits, std::vector<double>& codes,
               std::vector<double>& scales) {
    // The largest code is 127 for 8 bits and 7 for 4. A 4-bit block whose largest magnitude is 3.5
    // gets scale 0.5, and its value -1.2 becomes round(-2.4) = -2.
    const double highest = (1 << (bits - 1)) - 1;
    // The size of w must be a multiple of block: the loops inside run over a full block without
    // looking for the end.
    for (std::size_t first = 0; first < w.size(); first += block) {
        const auto most = largest(w, first, block);
        // A block of zeros takes scale 1, which avoids dividing by zero and still gives codes of
        // 0.
        const double scale = most > 0 ? most / highest : 1.0;
        scales.push_back(scale);
        for (std::size_t i = first; i < first + block; ++i)
            codes.push_back(std::clamp(std::round(w[i] / scale), -highest - 1, highest));
    }
}

// Builds the operation that stands in for a const. It keeps the const's outputs and name, so
// statements that use the weight need no change. `w` holds the matrix row after row.
MilProgram::Operation compressed(const MilProgram::Operation& constant, WeightBlobWriter& weights,
                                 const std::vector<float>& w, MilElementType element, WeightCompression compression) {
    const auto& dims = constant.outputs[0].type.dims;
    const auto rows = dims[0], columns = dims[1];
    MilProgram::Operation op;
    op.outputs = constant.outputs;
    op.attributes.push_back(*constant.attribute("name"));
    std::vector<double> codes, parameters;
    if (compression == WeightCompression::palette4) {
        op.kind = "constexpr_lut_to_dense";
        for (std::int64_t r = 0; r < rows; ++r) {
            const auto first = static_cast<std::size_t>(r * columns);
            const auto [low, high] = std::minmax_element(w.begin() + static_cast<std::ptrdiff_t>(first),
                                                         w.begin() + static_cast<std::ptrdiff_t>(first + columns));
            // Sixteen evenly spaced entries from the row's lowest to its highest value leave 15
            // steps. A row from -1 to 2 has step 0.2; its value 0.45 gets index round(7.25) = 7,
            // which stands for 0.4.
            const double step = (*high - *low) / 15.0;
            for (int e = 0; e < 16; ++e)
                parameters.push_back(*low + step * e);
            // In a row of equal values the step is 0 and all entries are the same, so index 0 is
            // exact and the division is skipped.
            for (std::size_t i = first; i < first + static_cast<std::size_t>(columns); ++i)
                codes.push_back(step > 0 ? std::round((w[i] - *low) / step) : 0.0);
        }
        op.arguments.push_back({"indices", blobValue(weights, MilElementType::uint4, dims, codes)});
        // The shape gives each row a table of its own, shared by all its columns.
        op.arguments.push_back({"lut", blobValue(weights, element, {rows, 1, 16, 1}, parameters)});
        return op;
    }
    op.kind = "constexpr_blockwise_shift_scale";
    const bool int8 = compression == WeightCompression::int8PerChannel;
    // One scale covers a whole row for int8, giving scales of [rows, 1]. For int4 it covers 32
    // columns, so a row of 128 has 4 scales; the caller's check that columns divide by 32 keeps
    // blocks from straddling rows.
    const std::int64_t block = int8 ? columns : 32;
    symmetric(w, static_cast<std::size_t>(block), int8 ? 8 : 4, codes, parameters);
    op.arguments.push_back(
        {"data", blobValue(weights, int8 ? MilElementType::int8 : MilElementType::int4, dims, codes)});
    op.arguments.push_back({"scale", blobValue(weights, element, {rows, columns / block}, parameters)});
    return op;
}

// Moves the weight-file data a literal names into the new weight file, unchanged.
void rehome(MilProgram::Value& value, const WeightBlobFile& file, WeightBlobWriter& weights) {
    // Values can nest, so members are moved first; a value with no data in the weight file stays
    // as it is.
    for (auto& member : value.members)
        rehome(member, file, weights);
    if (value.kind != MilProgram::Value::Kind::literal || !value.literal->blob) return;
    auto& literal = *value.literal;
    // Starting from 1 makes a scalar, which has no dims, count as one value.
    std::int64_t count = 1;
    for (const auto d : literal.type.dims)
        count *= d;
    const auto bits = static_cast<std::uint64_t>(bitWidth(literal.type.element));
    const auto bytes = file.data(literal.blob->offset, literal.type.element, static_cast<std::uint64_t>(count));
    // The last argument is the number of unused bits at the end of the data: three 4-bit values
    // held in 2 bytes use 12 of 16 bits and leave 4.
    literal.blob->offset = weights.add(*blobTypeCode(literal.type.element),
                                       std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                       bytes.size() * 8 - static_cast<std::uint64_t>(count) * bits);
}

} // namespace

std::filesystem::path compressBundle(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                                     const std::string& name, WeightCompression compression, std::int64_t smallest) {
    auto program = parseMil(platform::files::readText(bundle / "model.mil"), "model.mil");
    const auto file = WeightBlobFile::open(bundle / "weights" / "weight.bin");
    WeightBlobWriter weights;
    for (auto& function : program.functions) {
        for (auto& op : function.body.operations) {
            const auto* val = op.kind == "const" ? op.attribute("val") : nullptr;
            if (val && val->value.literal && val->value.literal->blob) {
                const auto& literal = *val->value.literal;
                const auto& dims = literal.type.dims;
                const auto element = literal.type.element;
                // The rank test must stand before the reads of dims[0] and dims[1]. The constexpr
                // forms written here belong to the ios18 opset, so functions of other opsets keep
                // their dense weights.
                if (function.opset == "ios18" && dims.size() == 2 && dims[0] * dims[1] >= smallest &&
                    dims[1] % 32 == 0 && (element == MilElementType::fp16 || element == MilElementType::fp32)) {
                    op = compressed(op, weights, valuesOf(*file, literal, dims[0] * dims[1]), element, compression);
                    // The new operation already holds offsets into the new weight file; passing it
                    // to rehome would look those offsets up in the old one.
                    continue;
                }
            }
            for (auto* list : {&op.arguments, &op.attributes})
                for (auto& argument : *list)
                    rehome(argument.value, *file, weights);
        }
    }
    auto made = folder / (name + ".mlmodelc");
    std::filesystem::create_directories(made);
    // The copy brings along the bundle's other files. It must come before the two writes, because
    // overwrite_existing would put the old program and weights back over them.
    std::filesystem::copy(bundle, made,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    writeFile(made / "model.mil", printMil(program));
    writeFile(made / "weights" / "weight.bin", weights.bytes());
    return made;
}

} // namespace testsupport::mil
