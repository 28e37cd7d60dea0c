/*
 * Compares compressed weights, as affine codes, palettes or sparse values, with a plain
 * element-by-element expansion computed here in doubles. Helpers pack integer codes into bits,
 * store floats in the wanted type and list the block grids that fit a shape. Each form is built
 * from random data, expanded as a whole and in ranges, and checked against the reference. The last
 * two tests look at the stored form instead: the codes by rows, and the scales, offsets or tables
 * that go with each block. The random generators have fixed seeds, so a failure repeats with the
 * same data.
 */
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/accelerate/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using platform::coreml::mlprogram::CompressedWeight;
using platform::coreml::mlprogram::MilElementType;
using platform::coreml::mlprogram::MilShape;
using platform::coreml::mlprogram::MilTensor;
using platform::coreml::mlprogram::stridesOf;
namespace accelerate = platform::accelerate;

namespace {

// The product of no dimensions is 1, so an empty shape counts one element.
std::int64_t elementsIn(const MilShape& shape) {
    std::int64_t count = 1;
    for (const auto d : shape)
        count *= d;
    return count;
}

// Integer values packed as the weight file holds them (least significant bits first).
MilTensor packedCodes(MilElementType type, const MilShape& shape, const std::vector<int>& values) {
    // The loop below only sets bits and never clears one, so it depends on a new packed tensor
    // starting out as zeros.
    MilTensor tensor(type, shape, MilTensor::Storage::packed);
    auto* bytes = static_cast<std::uint8_t*>(tensor.bytes());
    const int bits = bitWidth(type);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Masking keeps the low bits of the two's complement form: as int4, -3 becomes 13, binary
        // 1101.
        const auto code = static_cast<unsigned>(values[i]) & ((1u << bits) - 1);
        for (int b = 0; b < bits; ++b) {
            // Codes follow each other with no padding, so one may cross a byte border: the third
            // uint3 value takes bits 6, 7 and 8, the last of them in the next byte.
            const auto bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
            if ((code >> b) & 1) bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
        }
    }
    return tensor;
}

// Floats of `type`, held as halves for fp16 (as a weight file view is).
MilTensor floatValues(MilElementType type, const MilShape& shape, const std::vector<double>& values) {
    if (type == MilElementType::fp16) {
        MilTensor tensor(type, shape, MilTensor::Storage::float16);
        for (std::size_t i = 0; i < values.size(); ++i)
            tensor.halves()[i] = accelerate::doubleToHalf(values[i]);
        return tensor;
    }
    MilTensor tensor(type, shape);
    for (std::size_t i = 0; i < values.size(); ++i)
        tensor.floats()[i] = static_cast<float>(values[i]);
    return tensor;
}

// Rounds a reference value as storage in the type would, so that expected and actual values lose
// the same precision.
double storedAs(MilElementType type, double value) {
    return type == MilElementType::fp16 ? accelerate::halfToFloat(accelerate::doubleToHalf(value))
                                        : static_cast<float>(value);
}

// Both bounds can be drawn. The generator is taken by reference, so each call continues its
// sequence rather than repeating the same numbers.
std::vector<int> randomCodes(std::mt19937& random, std::int64_t count, int lowest, int highest) {
    std::uniform_int_distribution<int> pick(lowest, highest);
    std::vector<int> codes(static_cast<std::size_t>(count));
    for (auto& c : codes)
        c = pick(random);
    return codes;
}

std::vector<double> randomValues(std::mt19937& random, std::int64_t count) {
    std::uniform_real_distribution<double> pick(-2.0, 2.0);
    std::vector<double> values(static_cast<std::size_t>(count));
    for (auto& v : values)
        v = pick(random);
    return values;
}

// The cell of a grid an element falls in, each dimension's block being shape / cells.
std::int64_t cellOf(std::int64_t index, const MilShape& shape, const MilShape& cells) {
    // The index is split into coordinates, each is divided by its block size, and the results are
    // joined again with the grid's strides. For shape {4, 6} and cells {2, 3}, index 15 is row 2,
    // column 3; blocks are 2 by 2, so the cell is row 1, column 1, which is number 4. Each cell
    // count must divide its dimension.
    const auto strides = stridesOf(shape);
    const auto cellStrides = stridesOf(cells);
    std::int64_t cell = 0;
    for (std::size_t d = 0; d < shape.size(); ++d)
        cell += (index / strides[d] % shape[d]) / (shape[d] / cells[d]) * cellStrides[d];
    return cell;
}

// Checks the whole weight and a few ranges across rows against the reference values.
void expectExpansion(const CompressedWeight& weight, const std::vector<double>& reference, double relative) {
    // The counts must agree before the loops index by them. A failed ASSERT leaves only this
    // helper, which is why callers with many cases test for a fatal failure afterwards.
    ASSERT_EQ(weight.count(), static_cast<std::int64_t>(reference.size()));
    // The expansion may be held as halves; widening lets it be read through floats() for either
    // result type.
    const auto dense = weight.expanded().widened();
    for (std::size_t i = 0; i < reference.size(); ++i)
        ASSERT_NEAR(dense.floats()[i], reference[i], relative * std::max(1.0, std::abs(reference[i]))) << "at " << i;
    const auto count = weight.count();
    // A stretch from the middle, the last element alone, everything but the first element, and an
    // empty range. Most starts are not multiples of a row or block, so expansion has to begin
    // inside one.
    for (const auto& [first, length] : {std::pair<std::int64_t, std::int64_t>{count / 3, count / 2},
                                        {count - 1, 1},
                                        {1, count - 1},
                                        {count / 2, 0}}) {
        std::vector<float> part(static_cast<std::size_t>(length));
        // Only the range is written, starting at the front of part, hence the shift by first in
        // the comparison. That comparison is exact, without the tolerance used above: a range must
        // give the same floats as the whole.
        weight.expand(first, length, part.data());
        for (std::int64_t i = 0; i < length; ++i)
            ASSERT_EQ(part[static_cast<std::size_t>(i)], dense.floats()[first + i]) << "range from " << first;
    }
}

// The shapes have one to three dimensions, some of them odd. In {5, 7} a row of 4-bit codes takes
// 28 bits, so the second row begins in the middle of a byte.
const MilShape testShapes[] = {{5, 7}, {3, 4, 6}, {2, 16}, {9}};

// Every grid of cells over `shape` whose dimensions divide the shape's.
std::vector<MilShape> gridsOver(const MilShape& shape) {
    // Starts from a single cell over the whole shape and, one dimension at a time, replaces each
    // grid by copies with every divisor of that dimension. For {2, 16} this gives 2 times 5, that
    // is 10 grids, from one cell for all to one cell per element.
    std::vector<MilShape> grids{MilShape(shape.size(), 1)};
    for (std::size_t d = 0; d < shape.size(); ++d) {
        std::vector<MilShape> more;
        for (const auto& grid : grids) {
            for (std::int64_t cells = 1; cells <= shape[d]; ++cells) {
                if (shape[d] % cells != 0) continue;
                auto next = grid;
                next[d] = cells;
                more.push_back(next);
            }
        }
        grids = more;
    }
    return grids;
}

} // namespace

// scale · (code − offset) over every grid of blocks, every code type, with and without offsets.
TEST(CompressedWeight, AffineFormsMatchThePlainExpansion) {
    std::mt19937 random(7);
    const struct {
        MilElementType type;
        int lowest, highest;
    } codeTypes[] = {{MilElementType::int8, -128, 127},
                     {MilElementType::uint8, 0, 255},
                     {MilElementType::int4, -8, 7},
                     {MilElementType::uint4, 0, 15}};
    for (const auto& codeType : codeTypes) {
        for (const auto& shape : testShapes) {
            // The codes are drawn once per shape, so the grids below differ only in their scales
            // and offsets.
            const auto codes = randomCodes(random, elementsIn(shape), codeType.lowest, codeType.highest);
            for (const auto& grid : gridsOver(shape)) {
                for (const auto resultType : {MilElementType::fp16, MilElementType::fp32}) {
                    for (const bool withOffset : {false, true}) {
                        SCOPED_TRACE(std::string(name(codeType.type)) + " grid " + std::to_string(elementsIn(grid)) +
                                     " of " + std::to_string(elementsIn(shape)) + (withOffset ? " offset" : ""));
                        const auto scales = randomValues(random, elementsIn(grid));
                        // Offsets are drawn even when they are not used, which keeps the random
                        // sequence the same length for both cases. They share the type and range
                        // of the codes.
                        const auto offsets = randomCodes(random, elementsIn(grid), codeType.lowest, codeType.highest);
                        std::vector<double> reference;
                        for (std::int64_t i = 0; i < elementsIn(shape); ++i) {
                            const auto cell = static_cast<std::size_t>(cellOf(i, shape, grid));
                            const double offset = withOffset ? offsets[cell] : 0;
                            // Rounding happens twice: the scale was rounded when it was stored,
                            // and the product is rounded again as the result. The difference of
                            // code and offset is exact in a double.
                            reference.push_back(
                                storedAs(resultType, storedAs(resultType, scales[cell]) *
                                                         (codes[static_cast<std::size_t>(i)] - offset)));
                        }
                        // The tensor stays default-constructed when there are no offsets, and that
                        // is how affine is told so.
                        MilTensor offsetTensor;
                        if (withOffset) offsetTensor = packedCodes(codeType.type, grid, offsets);
                        const auto weight =
                            CompressedWeight::affine(packedCodes(codeType.type, shape, codes),
                                                     floatValues(resultType, grid, scales), offsetTensor);
                        // The fp16 tolerance of 1e-3 is about one step of a half, 2^-10, so a
                        // last-digit rounding difference passes.
                        expectExpansion(*weight, reference, resultType == MilElementType::fp16 ? 1e-3 : 1e-6);
                        // Ends the test at the first bad case instead of running through the
                        // remaining grids.
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// Tables per group of elements for every index width, with vectors laid along each axis.
TEST(CompressedWeight, PalettesMatchThePlainExpansion) {
    std::mt19937 random(11);
    const MilElementType indexTypes[] = {MilElementType::uint1, MilElementType::uint2, MilElementType::uint3,
                                         MilElementType::uint4, MilElementType::uint6, MilElementType::uint8};
    for (const auto indexType : indexTypes) {
        // A table has one entry for each value the index can take, such as 8 for uint3, so each
        // drawn index is valid.
        const auto entries = std::int64_t{1} << bitWidth(indexType);
        for (const MilShape& shape : {MilShape{6, 8}, MilShape{4, 2, 6}}) {
            // The list serves both shapes: {3, 4} fits {6, 8} and {2, 2, 3} fits {4, 2, 6}. The
            // check on rank below drops the one that belongs to the other shape.
            for (const auto& groups : {MilShape(shape.size(), 1), MilShape{2, 2, 3}, MilShape{3, 4}}) {
                if (groups.size() != shape.size()) continue;
                for (std::int64_t vector : {1, 2}) {
                    // With single values there is no direction to lay a vector along, so one axis
                    // is enough.
                    for (std::size_t axis = 0; axis < (vector > 1 ? shape.size() : 1); ++axis) {
                        SCOPED_TRACE(std::string(name(indexType)) + " vector " + std::to_string(vector) + " axis " +
                                     std::to_string(axis) + " groups " + std::to_string(elementsIn(groups)));
                        // One index stands for a whole vector of neighbours along the axis, so
                        // that dimension shrinks: {6, 8} with vectors of 2 on axis 1 needs {6, 4}
                        // indices. The dimensions are all even, so the division leaves no rest.
                        auto indexShape = shape;
                        indexShape[axis] /= vector;
                        const auto indices =
                            randomCodes(random, elementsIn(indexShape), 0, static_cast<int>(entries - 1));
                        // The table has the group dimensions first, then the entry, then the
                        // component within the vector.
                        auto tableShape = groups;
                        tableShape.push_back(entries);
                        tableShape.push_back(vector);
                        const auto table = randomValues(random, elementsIn(tableShape));
                        const auto strides = stridesOf(shape);
                        const auto indexStrides = stridesOf(indexShape);
                        const auto tableStrides = stridesOf(tableShape);
                        std::vector<double> reference;
                        for (std::int64_t o = 0; o < elementsIn(shape); ++o) {
                            // Finds the index, the group's table and the vector component for one
                            // element. With shape {6, 8}, groups {3, 4} and vectors of 2 on axis
                            // 1, element 13 is row 1, column 5: its group is row 0, column 2, its
                            // component 1, and its index number 1 * 4 + 2 = 6.
                            std::int64_t at = 0, cell = 0, component = 0;
                            for (std::size_t d = 0; d < shape.size(); ++d) {
                                auto c = o / strides[d] % shape[d];
                                // This must come before c is divided by the vector length, since
                                // group sizes are measured in elements, not in indices.
                                cell += c / (shape[d] / groups[d]) * tableStrides[d];
                                if (d == axis) {
                                    component = c % vector;
                                    c /= vector;
                                }
                                at += c * indexStrides[d];
                            }
                            const auto index = indices[static_cast<std::size_t>(at)];
                            reference.push_back(storedAs(MilElementType::fp16,
                                                         table[static_cast<std::size_t>(
                                                             cell + index * tableStrides[shape.size()] + component)]));
                        }
                        const auto weight =
                            CompressedWeight::palette(shape, packedCodes(indexType, indexShape, indices),
                                                      floatValues(MilElementType::fp16, tableShape, table), axis);
                        // No arithmetic is done on table values beyond the rounding to fp16
                        // already in the reference, so the match must be exact.
                        expectExpansion(*weight, reference, 0);
                        if (::testing::Test::HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

// A mask longer than the chunks set bits are counted in, at densities from none to all.
TEST(CompressedWeight, SparseWeightsMatchThePlainExpansion) {
    std::mt19937 random(3);
    // The 9170 mask bits do not fill whole bytes, so the last byte is only partly used.
    const MilShape shape{70, 131};
    for (const double density : {0.0, 0.05, 0.5, 1.0}) {
        SCOPED_TRACE(density);
        std::bernoulli_distribution set(density);
        std::vector<int> mask(static_cast<std::size_t>(elementsIn(shape)));
        std::vector<double> reference(mask.size());
        std::vector<double> values;
        // Only the kept values are stored, in the order of the set mask bits; the reference stays
        // zero elsewhere. An element's value is therefore found by counting the set bits before
        // it.
        for (std::size_t i = 0; i < mask.size(); ++i) {
            mask[i] = set(random) ? 1 : 0;
            if (!mask[i]) continue;
            values.push_back(randomValues(random, 1)[0]);
            reference[i] = static_cast<float>(values.back());
        }
        // At density 0 this is zero, which makes the value tensor empty, and every element must
        // still expand to 0.
        const auto valueCount = static_cast<std::int64_t>(values.size());
        const auto weight = CompressedWeight::sparse(packedCodes(MilElementType::uint1, shape, mask),
                                                     floatValues(MilElementType::fp32, {valueCount}, values));
        EXPECT_EQ(weight->nonzeroCount(), valueCount);
        expectExpansion(*weight, reference, 0);
    }
}

// What a fused product reads: codes where they lie, and the scales and offsets of its blocks.
TEST(CompressedWeight, StoredRowsOfferTheCodesAndTheirBlocks) {
    std::mt19937 random(5);
    const MilShape shape{4, 32};
    const auto codes = randomCodes(random, 128, -8, 7);
    const auto scales = randomValues(random, 8);
    const auto offsets = randomCodes(random, 8, -8, 7);
    // Kept in a variable because the check on rows->data below compares addresses: the weight has
    // to offer these very bytes, not a copy.
    const auto quantized = packedCodes(MilElementType::int4, shape, codes);
    const auto weight = CompressedWeight::affine(quantized, floatValues(MilElementType::fp32, {4, 2}, scales),
                                                 packedCodes(MilElementType::int4, {4, 2}, offsets));
    const auto rows = weight->storedRows();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->code, accelerate::WeightCode::int4);
    // Two scales for each row of 32 make blocks of 16 elements, and 32 codes of four bits make
    // rows of 16 bytes.
    EXPECT_EQ(rows->block, 16);
    EXPECT_EQ(rows->rowBytes, 16);
    EXPECT_EQ(rows->data, quantized.bytes());
    std::vector<float> s(4), o(4);
    // Rows 2 and 3 have two blocks each, so four scales and four offsets come back, beginning at
    // cell 2 * 2 = 4.
    weight->rowParameters(2, 2, s.data(), o.data());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i], static_cast<float>(scales[4 + i]));
        EXPECT_EQ(o[i], static_cast<float>(offsets[4 + i]));
    }
    // Forms a fused product cannot read in place.
    EXPECT_FALSE(CompressedWeight::affine(packedCodes(MilElementType::int4, {3, 5}, randomCodes(random, 15, -8, 7)),
                                          floatValues(MilElementType::fp32, {1, 1}, {1}), {})
                     ->storedRows()); // rows of half bytes
    // Eight 3-bit indices fill three whole bytes, so a row ending inside a byte is not what rules
    // this one out.
    EXPECT_FALSE(CompressedWeight::palette({2, 8},
                                           packedCodes(MilElementType::uint3, {2, 8}, randomCodes(random, 16, 0, 7)),
                                           floatValues(MilElementType::fp32, {1, 1, 8, 1}, randomValues(random, 8)), 0)
                     ->storedRows());
}

// The scales, offsets and tables a fused product asks for, row range by row range, over every grid
// of cells: one a row (read at once), one for all rows (copied), and grids whose cells span rows.
TEST(CompressedWeight, RowParametersFollowEveryGrid) {
    std::mt19937 random(6);
    // Both shapes have six rows of 32: all dimensions but the last are flattened into the row
    // number.
    for (const MilShape& shape : {MilShape{6, 32}, MilShape{2, 3, 32}}) {
        const auto count = elementsIn(shape);
        const auto rows = count / shape.back();
        // Rows [first, first + length) of a cell grid's values, `width` each, as rowParameters gives them.
        const auto expectCells = [&](const std::vector<float>& got, std::int64_t first, std::int64_t block,
                                     const MilShape& cells, const std::vector<double>& values, std::int64_t width,
                                     MilElementType type) {
            // The block length comes from the weight, not from the grid, so the check holds for
            // whatever division of a row the weight reports.
            const auto blocks = shape.back() / block;
            for (std::int64_t r = 0; r < static_cast<std::int64_t>(got.size()) / (blocks * width); ++r) {
                for (std::int64_t b = 0; b < blocks; ++b) {
                    // The first element of a block picks the cell for the whole block. In row 1
                    // with blocks of 16, block 1 starts at element 1 * 32 + 16 = 48.
                    const auto cell = cellOf((first + r) * shape.back() + b * block, shape, cells);
                    for (std::int64_t e = 0; e < width; ++e)
                        ASSERT_EQ(got[static_cast<std::size_t>((r * blocks + b) * width + e)],
                                  storedAs(type, values[static_cast<std::size_t>(cell * width + e)]))
                            << "row " << first + r << " block " << b;
                }
            }
        };
        // All rows, the inner rows without the first and last, and the last row alone.
        const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, rows}, {1, rows - 2}, {rows - 1, 1}};
        for (const auto& cells : gridsOver(shape)) {
            SCOPED_TRACE(::testing::PrintToString(shape) + " cells " + ::testing::PrintToString(cells));
            const auto cellCount = elementsIn(cells);
            const auto scales = randomValues(random, cellCount);
            // Offsets on the same grid, on one cell, or none.
            for (const auto& offsetCells : {cells, MilShape(shape.size(), 1), MilShape{}}) {
                // For an empty grid this draws one value that goes unused, as the weight then gets
                // no offset tensor.
                const auto offsets = randomCodes(random, elementsIn(offsetCells), -8, 7);
                const auto weight = CompressedWeight::affine(
                    packedCodes(MilElementType::int8, shape, randomCodes(random, count, -128, 127)),
                    floatValues(MilElementType::fp16, cells, scales),
                    offsetCells.empty() ? MilTensor{} : packedCodes(MilElementType::int8, offsetCells, offsets));
                // A weight without stored rows makes value() throw, which fails the test instead
                // of reading a missing block length.
                const auto block = weight->storedRows().value().block;
                const std::vector<double> offsetValues(offsets.begin(), offsets.end());
                for (const auto& [first, length] : ranges) {
                    const auto size = static_cast<std::size_t>(length * (shape.back() / block));
                    // The offsets start as -1 so that, without an offset tensor, the zeros
                    // expected below must have been written by the call.
                    std::vector<float> s(size), o(size, -1.0f);
                    weight->rowParameters(first, length, s.data(), o.data());
                    expectCells(s, first, block, cells, scales, 1, MilElementType::fp16);
                    if (offsetCells.empty()) {
                        EXPECT_EQ(o, std::vector<float>(size, 0.0f));
                    } else {
                        // Whole numbers from -8 to 7 are exact in fp32, so the comparison rounds
                        // nothing away.
                        expectCells(o, first, block, offsetCells, offsetValues, 1, MilElementType::fp32);
                    }
                }
            }
            // Sixteen entries for the values of a 4-bit index, each a single number, are added
            // behind the grid's own dimensions.
            auto tableShape = cells;
            tableShape.insert(tableShape.end(), {16, 1});
            const auto tables = randomValues(random, cellCount * 16);
            const auto palette = CompressedWeight::palette(
                shape, packedCodes(MilElementType::uint4, shape, randomCodes(random, count, 0, 15)),
                floatValues(MilElementType::fp32, tableShape, tables), 0);
            const auto block = palette->storedRows().value().block;
            for (const auto& [first, length] : ranges) {
                std::vector<float> t(static_cast<std::size_t>(length * (shape.back() / block) * 16));
                // A palette has tables instead of scales and no offsets, so the first pointer
                // receives 16 floats per block and the second is null.
                palette->rowParameters(first, length, t.data(), nullptr);
                expectCells(t, first, block, cells, tables, 16, MilElementType::fp32);
            }
        }
    }
}
