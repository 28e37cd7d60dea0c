/*
 * Holds a weight in compressed form and produces floats for the range that is asked. The factories
 * affine, palette and sparse record the tensors and work out how cells of scales, offsets or
 * tables map to rows; after that the methods only read. at and expanded go through expand, which
 * sends sparse weights to expandSparse and walks the others by rows. Whole rows of 4-bit or 8-bit
 * codes take a shorter path: storedRows describes the codes in place and storedProduct gathers
 * their parameters for the accelerate kernels. A tensor inside a weight may itself be compressed,
 * since readFloats calls expand on it.
 */
#include "platform/coreml/mlprogram/CompressedWeight.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/mlprogram/PackedBits.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace platform::coreml::mlprogram {
namespace {

// Sparse weights count their set mask bits per chunk of this many elements (a multiple of 64),
// so any range finds its first value from one count and a few words.
constexpr std::int64_t maskChunk = 4096;
// Dense expansion goes through float buffers of this many elements.
constexpr std::int64_t expansionStep = 1 << 14;

const std::uint8_t* bytesOf(const MilTensor& tensor) { return static_cast<const std::uint8_t*>(tensor.bytes()); }

// Elements [first, first + count) of packed `bits`-bit codes as floats.
void decodePacked(std::span<const std::byte> packed, int bits, bool isSigned, std::int64_t first, std::int64_t count,
                  float* out) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packed.data());
    if (bits == 8) {
        for (std::int64_t i = 0; i < count; ++i) {
            const auto byte = bytes[first + i];
            out[i] = isSigned ? static_cast<float>(static_cast<std::int8_t>(byte)) : static_cast<float>(byte);
        }
        return;
    }
    // An odd start falls on the high half of a byte, so it takes the general path below. Signed
    // example: byte 0xF3 gives (3 ^ 8) - 8 = 3, then (15 ^ 8) - 8 = -1.
    if (bits == 4 && first % 2 == 0) {
        // Two codes a byte, the even one in the low bits; signed ones are (u ^ 8) − 8.
        const int flip = isSigned ? 8 : 0;
        const auto* from = bytes + first / 2;
        const auto pairs = count / 2;
        for (std::int64_t i = 0; i < pairs; ++i) {
            const int byte = from[i];
            out[2 * i] = static_cast<float>(((byte & 15) ^ flip) - flip);
            out[2 * i + 1] = static_cast<float>(((byte >> 4) ^ flip) - flip);
        }
        if (count % 2 != 0) out[count - 1] = static_cast<float>(((from[pairs] & 15) ^ flip) - flip);
        return;
    }
    // Other widths through the shared unpacking, a chunk of codes at a time.
    std::array<std::int32_t, 256> codes{};
    // The start passed to unpackBits counts codes, not bytes, so a range may begin inside a byte.
    // A count of 600 takes passes of 256, 256 and 88.
    for (std::int64_t done = 0; done < count; done += static_cast<std::int64_t>(codes.size())) {
        const auto n = std::min(count - done, static_cast<std::int64_t>(codes.size()));
        unpackBits(packed, bits, isSigned, {codes.data(), static_cast<std::size_t>(n)},
                   static_cast<std::size_t>(first + done));
        std::transform(codes.begin(), codes.begin() + n, out + done,
                       [](std::int32_t code) { return static_cast<float>(code); });
    }
}

// Elements [first, first + count) of any tensor as floats.
void readFloats(const MilTensor& tensor, std::int64_t first, std::int64_t count, float* out) {
    if (count <= 0) return;
    const auto n = static_cast<std::size_t>(count);
    switch (tensor.storage()) {
    case MilTensor::Storage::float32: std::copy_n(tensor.floats() + first, count, out); return;
    case MilTensor::Storage::float16: accelerate::convertHalfToFloat({tensor.halves() + first, n}, {out, n}); return;
    case MilTensor::Storage::int32:
        std::transform(tensor.ints() + first, tensor.ints() + first + count, out,
                       [](std::int32_t v) { return static_cast<float>(v); });
        return;
    case MilTensor::Storage::packed:
        decodePacked({static_cast<const std::byte*>(tensor.bytes()), tensor.byteCount()}, bitWidth(tensor.type()),
                     isSigned(tensor.type()), first, count, out);
        return;
    case MilTensor::Storage::compressed: tensor.compressedWeight().expand(first, count, out); return;
    }
}

// The shape with at least one dimension: a scalar is a row of one.
MilShape atLeastOne(MilShape shape) {
    if (shape.empty()) shape.push_back(1);
    return shape;
}

// Set bits of `bytes` in [begin, end).
std::int64_t setBitsIn(const std::uint8_t* bytes, std::int64_t begin, std::int64_t end) {
    std::int64_t set = 0;
    // Single bits run up to a multiple of 64, whole words follow, and single bits finish: for [60,
    // 200) that is bits 60 to 63, two words, then bits 192 to 199. Byte order does not change a
    // count of bits, so the words are used as loaded.
    std::int64_t i = begin;
    for (; i < end && i % 64 != 0; ++i)
        set += (bytes[i / 8] >> (i % 8)) & 1;
    for (; i + 64 <= end; i += 64) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i / 8, sizeof word);
        set += std::popcount(word);
    }
    for (; i < end; ++i)
        set += (bytes[i / 8] >> (i % 8)) & 1;
    return set;
}

} // namespace

// The row number runs over the leading dimensions in row-major order and is taken apart from the
// innermost outward. With rows [2, 4, 8], leading blocks 1 and 2 and strides 2 and 1, row 6 has
// coordinates 1 and 2, so the base is 2 / 2 * 1 + 1 / 1 * 2 = 3. The last dimension is left to the
// caller.
std::int64_t CompressedWeight::Grid::rowBase(const MilShape& rows, std::int64_t row) const {
    std::int64_t base = 0;
    for (std::size_t d = rows.size() - 1; d-- > 0;) {
        const auto coordinate = row % rows[d];
        row /= rows[d];
        base += coordinate / block[d] * stride[d];
    }
    return base;
}

// shape and cells must have the same rank, at least one, and cells must divide shape evenly: shape
// [4, 8] with cells [4, 2] gives blocks [1, 4]. rowStep is how far the base moves from one row to
// the next, which lets readCells take many rows in one read.
CompressedWeight::Grid CompressedWeight::gridOver(const MilShape& shape, const MilShape& cells,
                                                  const std::vector<std::int64_t>& strides) {
    Grid grid;
    for (std::size_t d = 0; d < shape.size(); ++d)
        grid.block.push_back(shape[d] / cells[d]);
    grid.stride = strides;
    grid.lastBlock = grid.block.back();
    const auto last = shape.size() - 1;
    // With a single dimension the loop does not run and shared stays true, so strides[last - 1] is
    // not reached with last at 0.
    bool shared = true, own = true;
    for (std::size_t d = 0; d < last; ++d) {
        shared = shared && cells[d] == 1;
        own = own && grid.block[d] == 1;
    }
    // With strides of the grid's own row-major layout, as its tensor has.
    if (shared) {
        grid.rowStep = 0;
    } else if (own) {
        grid.rowStep = strides[last - 1];
    }
    return grid;
}

std::shared_ptr<const CompressedWeight> CompressedWeight::affine(MilTensor codes, MilTensor scale, MilTensor offset) {
    std::shared_ptr<CompressedWeight> weight(new CompressedWeight);
    weight->form_ = Form::affine;
    weight->type_ = scale.type();
    weight->shape_ = codes.shape();
    weight->rows_ = atLeastOne(codes.shape());
    weight->count_ = codes.count();
    weight->columns_ = weight->rows_.back();
    const auto cells = [](const MilTensor& t) { return atLeastOne(t.shape()); };
    weight->scaleGrid_ = gridOver(weight->rows_, cells(scale), stridesOf(cells(scale)));
    // The grids are made before the arguments are moved from below. An empty offset leaves its
    // grid unset, so readers must test offset_ before they use it.
    if (!offset.empty()) weight->offsetGrid_ = gridOver(weight->rows_, cells(offset), stridesOf(cells(offset)));
    weight->codes_ = std::move(codes);
    weight->scale_ = std::move(scale);
    weight->offset_ = std::move(offset);
    return weight;
}

std::shared_ptr<const CompressedWeight> CompressedWeight::palette(MilShape shape, MilTensor indices, MilTensor table,
                                                                  std::size_t vectorAxis) {
    std::shared_ptr<CompressedWeight> weight(new CompressedWeight);
    weight->form_ = Form::palette;
    weight->type_ = table.type();
    weight->rows_ = atLeastOne(shape);
    // Counted before shape is moved from. When elementCount gives no count this is 0, and expand
    // then refuses a range that is not empty.
    weight->count_ = elementCount(shape, INT64_MAX / 8).value_or(0);
    weight->shape_ = std::move(shape);
    weight->columns_ = weight->rows_.back();
    const auto& tableShape = table.shape();
    // The table's last two dimensions are the entries and the vector length; those before them are
    // the cells. Strides are taken over the full table shape and then cut, so one cell step skips
    // a whole table: shape [1, 4, 16, 1] gives [64, 16].
    const auto rank = tableShape.size() - 2;
    weight->entries_ = tableShape[rank];
    weight->vectorSize_ = tableShape[rank + 1];
    weight->vectorAxis_ = vectorAxis;
    MilShape cells(tableShape.begin(), tableShape.begin() + static_cast<std::ptrdiff_t>(rank));
    auto strides = stridesOf(tableShape);
    strides.resize(rank);
    // A table of two dimensions has no cell dimensions: one cell serves the weight, and stride 0
    // keeps the base in place.
    if (rank == 0) {
        cells = {1};
        strides = {0};
    }
    weight->tableGrid_ = gridOver(weight->rows_, cells, strides);
    weight->codes_ = std::move(indices);
    weight->table_ = std::move(table);
    return weight;
}

std::shared_ptr<const CompressedWeight> CompressedWeight::sparse(MilTensor mask, MilTensor values) {
    std::shared_ptr<CompressedWeight> weight(new CompressedWeight);
    weight->form_ = Form::sparse;
    weight->type_ = values.type();
    weight->shape_ = mask.shape();
    weight->rows_ = atLeastOne(mask.shape());
    weight->count_ = mask.count();
    weight->columns_ = weight->rows_.back();
    const auto* bits = bytesOf(mask);
    // chunkSet_ holds the number of set bits before each chunk, so the push comes before the sum.
    // For 10000 elements the chunks start at 0, 4096 and 8192, and the last one stops at 10000.
    for (std::int64_t begin = 0; begin < weight->count_; begin += maskChunk) {
        weight->chunkSet_.push_back(weight->nonzeros_);
        weight->nonzeros_ += setBitsIn(bits, begin, std::min(begin + maskChunk, weight->count_));
    }
    weight->codes_ = std::move(mask);
    weight->values_ = std::move(values);
    return weight;
}

double CompressedWeight::at(std::int64_t index) const {
    float value = 0;
    expand(index, 1, &value);
    return value;
}

void CompressedWeight::expand(std::int64_t first, std::int64_t count, float* out) const {
    // Written as a subtraction because first + count could overflow. An empty range at the very
    // end is allowed.
    if (first < 0 || count < 0 || first > count_ - count) throw std::out_of_range("compressed weight range");
    if (form_ == Form::sparse) return expandSparse(first, count, out);
    const auto stored = storedRows();
    // With 10 columns, first 7 and count 25, the passes are 3 elements of row 0, rows 1 and 2
    // together, then 2 elements of row 3. Without stored rows, rows 1 and 2 go one at a time.
    while (count > 0) {
        const auto row = first / columns_;
        const auto column = first % columns_;
        // Whole rows of codes the quantized kernels read expand through them.
        const auto wholeRows = stored && column == 0 ? count / columns_ : 0;
        if (wholeRows > 0) expandStoredRows(*stored, row, wholeRows, out);
        const auto n = wholeRows > 0 ? wholeRows * columns_ : std::min(count, columns_ - column);
        if (wholeRows == 0) expandRow(row, column, n, out);
        first += n;
        count -= n;
        out += n;
    }
}

void CompressedWeight::expandStoredRows(const StoredRows& stored, std::int64_t firstRow, std::int64_t rows,
                                        float* out) const {
    // Rows go in groups whose parameters fit in expansionStep floats, but at least one row a
    // group: 256 parameter floats a row give 16384 / 256 = 64 rows.
    const auto chunk = std::clamp<std::int64_t>(expansionStep / std::max<std::int64_t>(parameterFloats(1), 1), 1, rows);
    std::vector<float> parameters(static_cast<std::size_t>(parameterFloats(chunk)));
    for (std::int64_t done = 0; done < rows; done += chunk) {
        const auto g = storedProduct(stored, firstRow + done, std::min(chunk, rows - done), parameters.data());
        // This must finish before the next pass, which overwrites the parameters that the
        // arguments point into.
        accelerate::expandQuantizedWeights(g, out + done * columns_, columns_);
    }
    if (type_ == MilElementType::fp16) accelerate::roundToHalf({out, static_cast<std::size_t>(rows * columns_)});
}

void CompressedWeight::expandRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const {
    if (form_ == Form::affine) return expandAffineRow(row, column, count, out);
    expandPaletteRow(row, column, count, out);
}

void CompressedWeight::expandAffineRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const {
    // The codes are written to out and worked on there as (code - offset) * scale, so the offset
    // pass must come before the scale pass: code 130, offset 128 and scale 0.5 give 1.
    readFloats(codes_, row * columns_ + column, count, out);
    // Calls apply(value, span start, span length) for each run of the row sharing a grid cell;
    // the row's cells lie side by side in the grid, and are read at once.
    std::vector<float> cellValues;
    const auto eachCell = [&](const MilTensor& values, const Grid& grid, auto apply) {
        const auto firstCell = column / grid.lastBlock;
        // With lastBlock 4, column 6 and count 7, the cells are 1 to 3 and the runs have 2, 4 and
        // 1 elements. The size needs a count above 0, which the loop in expand ensures.
        cellValues.resize(static_cast<std::size_t>((column + count - 1) / grid.lastBlock - firstCell + 1));
        readFloats(values, grid.rowBase(rows_, row) + firstCell, static_cast<std::int64_t>(cellValues.size()),
                   cellValues.data());
        for (std::int64_t j = column; j < column + count;) {
            const auto cell = j / grid.lastBlock;
            const auto end = std::min(column + count, (cell + 1) * grid.lastBlock);
            apply(cellValues[static_cast<std::size_t>(cell - firstCell)], out + (j - column), end - j);
            j = end;
        }
    };
    if (!offset_.empty()) {
        eachCell(offset_, offsetGrid_, [](float offset, float* run, std::int64_t n) {
            for (std::int64_t i = 0; i < n; ++i)
                run[i] -= offset;
        });
    }
    eachCell(scale_, scaleGrid_, [](float scale, float* run, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i)
            run[i] *= scale;
    });
    if (type_ == MilElementType::fp16) accelerate::roundToHalf({out, static_cast<std::size_t>(count)});
}

void CompressedWeight::expandPaletteRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const {
    const auto V = vectorSize_;
    const auto last = rows_.size() - 1;
    // Where the row's indices lie, and which component of each index's vector an element takes.
    std::int64_t indexRow = row;
    std::int64_t component = 0;
    const bool alongRow = V > 1 && vectorAxis_ == last;
    // Rows that differ only inside one vector share an index row. With rows [6, 4, 10],
    // vectorAxis_ 0 and V 2, row 17 has coordinates 4 and 1, giving component 0 and index row 2 *
    // 4 + 1 = 9; row 21 has coordinates 5 and 1, giving component 1 and the same index row.
    if (V > 1 && !alongRow) {
        std::int64_t rest = row;
        std::int64_t rebuilt = 0;
        std::int64_t scale = 1;
        for (std::size_t d = last; d-- > 0;) {
            auto coordinate = rest % rows_[d];
            rest /= rows_[d];
            auto extent = rows_[d];
            if (d == vectorAxis_) {
                component = coordinate % V;
                coordinate /= V;
                extent /= V;
            }
            rebuilt += coordinate * scale;
            scale *= extent;
        }
        indexRow = rebuilt;
    }
    std::vector<float> indices;
    const float* index = out; // one index an element, or one a vector along the row
    if (alongRow) {
        const auto firstIndex = column / V;
        indices.resize(static_cast<std::size_t>((column + count - 1) / V - firstIndex + 1));
        readFloats(codes_, row * (columns_ / V) + firstIndex, static_cast<std::int64_t>(indices.size()),
                   indices.data());
        index = indices.data() - firstIndex; // indexed by j / V
    } else {
        // out doubles as the index buffer: the loop below reads a position before it writes the
        // result to the same place.
        readFloats(codes_, indexRow * columns_ + column, count, out);
        index = out - column; // indexed by j
    }
    // The table cell follows the weight's own row, not indexRow, because the grid was built over
    // rows_.
    const auto base = tableGrid_.rowBase(rows_, row);
    const auto lastStride = tableGrid_.stride.back();
    std::vector<float> table(static_cast<std::size_t>(entries_ * V));
    for (std::int64_t j = column; j < column + count;) {
        const auto cell = j / tableGrid_.lastBlock;
        const auto end = std::min(column + count, (cell + 1) * tableGrid_.lastBlock);
        readFloats(table_, base + cell * lastStride, entries_ * V, table.data());
        for (; j < end; ++j) {
            // Whole codes pass through float exactly up to 2^24, and they must be below entries_.
            // With V 2, code 3 and component 1 read table element 7. No rounding follows, as the
            // weight takes its type from the table.
            const auto code = static_cast<std::int64_t>(alongRow ? index[j / V] : index[j]);
            out[j - column] = table[static_cast<std::size_t>(code * V + (alongRow ? j % V : component))];
        }
    }
}

bool CompressedWeight::maskBit(std::int64_t index) const { return (bytesOf(codes_)[index / 8] >> (index % 8)) & 1; }

void CompressedWeight::expandSparse(std::int64_t first, std::int64_t count, float* out) const {
    const auto* bits = bytesOf(codes_);
    const auto chunk = first / maskChunk;
    // chunkSet_ covers the chunks before; the bits from the chunk's start add the rest, for first
    // 5000 those from 4096 to 4999. A count of 0 is kept apart because first may then equal
    // count_, and its chunk may have no entry in chunkSet_.
    auto next = count == 0 ? 0 : chunkSet_[static_cast<std::size_t>(chunk)] + setBitsIn(bits, chunk * maskChunk, first);
    std::vector<float> values(static_cast<std::size_t>(setBitsIn(bits, first, first + count)));
    readFloats(values_, next, static_cast<std::int64_t>(values.size()), values.data());
    std::size_t taken = 0;
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = maskBit(first + i) ? values[taken++] : 0.0f;
}

MilTensor CompressedWeight::expanded() const {
    const auto storage =
        type_ == MilElementType::fp16 ? MilTensor::Storage::float16 : MilTensor::computingStorage(type_);
    MilTensor dense(type_, shape_, storage);
    std::vector<float> buffer(static_cast<std::size_t>(std::min(count_, expansionStep)));
    for (std::int64_t first = 0; first < count_; first += expansionStep) {
        const auto n = std::min(expansionStep, count_ - first);
        expand(first, n, buffer.data());
        const auto size = static_cast<std::size_t>(n);
        switch (storage) {
        case MilTensor::Storage::float16:
            // expand has already brought fp16 values to what a half can hold, so this step loses
            // nothing.
            accelerate::convertFloatToHalf({buffer.data(), size}, {dense.halves() + first, size});
            break;
        case MilTensor::Storage::float32: std::copy_n(buffer.data(), n, dense.floats() + first); break;
        default:
            std::transform(buffer.begin(), buffer.begin() + n, dense.ints() + first,
                           [](float v) { return static_cast<std::int32_t>(v); });
            break;
        }
    }
    return dense;
}

std::optional<CompressedWeight::StoredRows> CompressedWeight::storedRows() const {
    if (form_ == Form::sparse || codes_.storage() != MilTensor::Storage::packed) return std::nullopt;
    const int bits = bitWidth(codes_.type());
    // Each row must start on a byte: 4-bit codes with 7 columns take 28 bits and are turned down,
    // while 8 columns take 4 whole bytes.
    if ((bits != 8 && bits != 4) || columns_ * bits % 8 != 0) return std::nullopt;
    StoredRows rows{};
    rows.data = bytesOf(codes_);
    rows.rowBytes = static_cast<std::ptrdiff_t>(columns_ * bits / 8);
    if (form_ == Form::palette) {
        if (vectorSize_ != 1) return std::nullopt;
        rows.code = bits == 8 ? accelerate::WeightCode::index8 : accelerate::WeightCode::index4;
        rows.block = tableGrid_.lastBlock;
        return rows;
    }
    const bool signedCodes = isSigned(codes_.type());
    rows.code = bits == 8 ? (signedCodes ? accelerate::WeightCode::int8 : accelerate::WeightCode::uint8)
                          : (signedCodes ? accelerate::WeightCode::int4 : accelerate::WeightCode::uint4);
    // A block must lie within one scale cell and one offset cell, hence the greatest common
    // divisor: cells of 8 and 12 columns give blocks of 4, and readCells repeats the values of the
    // wider cells.
    rows.block = offset_.empty() ? scaleGrid_.lastBlock : std::gcd(scaleGrid_.lastBlock, offsetGrid_.lastBlock);
    return rows;
}

// `width` values a block (a scale, an offset or a table) for the rows [firstRow, firstRow + rows)
// in blocks of `block` columns, row after row into `into`: at once when the rows' cells lie side
// by side in the grid (a grid a row), copied when every row has the same.
void CompressedWeight::readCells(const MilTensor& values, const Grid& grid, std::int64_t firstRow, std::int64_t rows,
                                 std::int64_t block, std::int64_t width, float* into) const {
    const auto perRow = columns_ / block * width;
    const auto cellStride = grid.stride.back();
    const bool wholeRows = grid.lastBlock == block && cellStride == width;
    if (wholeRows && grid.rowStep == perRow)
        return readFloats(values, grid.rowBase(rows_, firstRow), rows * perRow, into);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = into + r * perRow;
        // Row 0 has been filled by the code below, so the later rows can copy it.
        if (r > 0 && grid.rowStep == 0) {
            std::copy_n(into, perRow, row);
            continue;
        }
        const auto base = grid.rowBase(rows_, firstRow + r);
        if (wholeRows) {
            readFloats(values, base, perRow, row);
            continue;
        }
        // Here a block looks up its own cell, and the division comes before the multiplication by
        // the stride: with cells of 8 columns and blocks of 4, blocks 0 and 1 read cell 0, blocks
        // 2 and 3 read cell 1.
        for (std::int64_t b = 0; b < perRow / width; ++b)
            readFloats(values, base + b * block / grid.lastBlock * cellStride, width, row + b * width);
    }
}

// Gives the size of the buffer that storedProduct fills, or 0 when the codes cannot be read in
// place. With 64 columns, blocks of 32 and offsets, a row needs 2 * 2 = 4 floats; a 16-entry
// palette with the same blocks needs 32.
std::int64_t CompressedWeight::parameterFloats(std::int64_t rows) const {
    const auto stored = storedRows();
    if (!stored) return 0;
    const auto perBlock = form_ == Form::palette ? entries_ : (hasOffsets() ? 2 : 1);
    return rows * (columns_ / stored->block) * perBlock;
}

// The result points into codes_ and into parameters, so both must stay until it has been used.
// parameters needs room for parameterFloats(rows) floats.
accelerate::QuantizedGemmArguments CompressedWeight::storedProduct(const StoredRows& stored, std::int64_t firstRow,
                                                                   std::int64_t rows, float* parameters) const {
    const bool palette = form_ == Form::palette;
    // The scales of the rows come first, then the offsets: 3 rows of 2 blocks put scales at 0 to 5
    // and offsets at 6 to 11.
    float* offsets = palette || !hasOffsets() ? nullptr : parameters + rows * (columns_ / stored.block);
    rowParameters(firstRow, rows, parameters, offsets);
    accelerate::QuantizedGemmArguments g;
    g.n = static_cast<int>(rows);
    g.k = static_cast<int>(columns_);
    g.code = stored.code;
    g.w = stored.data + firstRow * stored.rowBytes;
    g.ldw = stored.rowBytes;
    g.block = static_cast<int>(stored.block);
    (palette ? g.tables : g.scales) = parameters;
    g.offsets = offsets;
    return g;
}

// Works only for weights that storedRows accepts; for others value() throws. A palette leaves
// second untouched.
void CompressedWeight::rowParameters(std::int64_t firstRow, std::int64_t rows, float* first, float* second) const {
    const auto block = storedRows().value().block;
    if (form_ == Form::palette) return readCells(table_, tableGrid_, firstRow, rows, block, entries_, first);
    readCells(scale_, scaleGrid_, firstRow, rows, block, 1, first);
    if (!second) return;
    // A caller that passes room for offsets gets zeros, which leave the codes as they are.
    if (offset_.empty()) {
        std::fill_n(second, rows * (columns_ / block), 0.0f);
        return;
    }
    readCells(offset_, offsetGrid_, firstRow, rows, block, 1, second);
}

} // namespace platform::coreml::mlprogram
