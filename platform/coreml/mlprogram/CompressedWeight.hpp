#pragma once

#include "platform/accelerate/QuantizedGemm.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::coreml::mlprogram {

// A weight kept in the compressed form its program stores it in: codes (integers of up to eight
// bits, usually packed bits viewed in the mapped weight file) with their small scales and
// offsets, or with look-up tables, or a bit mask with its non-zero values. Nothing is expanded
// when it is made: ranges of elements expand into float32 when a kernel asks for them (a product
// panel by panel), and a dense tensor is made only for a consumer that needs one. Element values
// are those of a dense tensor of the weight's type (fp16 results rounded to half precision).
// Immutable; may be read from any thread.
class CompressedWeight {
public:
    enum class Form : std::uint8_t { affine, palette, sparse };

    // scale[g] · (code − offset[g]) with g the element's cell in the grid of scale's shape (of the
    // codes' rank, each dimension dividing the codes'); `offset` has a grid of its own, or is empty
    // for none. Codes are integers (packed, or int32), floats, or another compressed weight.
    static std::shared_ptr<const CompressedWeight> affine(MilTensor codes, MilTensor scale, MilTensor offset);
    // table[g][index][component] of a table [g0, ..., g(R-1), 2^bits, V] over an output of `shape`:
    // g the element's group cell, `indices` of the output's shape with `vectorAxis` divided by V,
    // each index giving V elements along that axis.
    static std::shared_ptr<const CompressedWeight> palette(MilShape shape, MilTensor indices, MilTensor table,
                                                           std::size_t vectorAxis);
    // Zeros except where `mask` (of the output's shape, one bit an element) is set; those take
    // `values` in row-major order. nonzeroCount() tells how many values the mask asks for.
    static std::shared_ptr<const CompressedWeight> sparse(MilTensor mask, MilTensor values);

    Form form() const { return form_; }
    MilElementType type() const { return type_; }
    const MilShape& shape() const { return shape_; }
    std::int64_t count() const { return count_; }
    std::int64_t nonzeroCount() const { return nonzeros_; }

    // The element at a row-major index.
    double at(std::int64_t index) const;
    // Elements [first, first + count) into `out` as float32.
    void expand(std::int64_t first, std::int64_t count, float* out) const;
    // A dense tensor in the storage of the weight's type: halves for fp16, float32 for fp32,
    // int32 for integers.
    MilTensor expanded() const;

    // The stored form of the weight seen as rows of its last dimension, when a fused product can
    // read it in place: 8-bit or 4-bit codes filling whole bytes, one table entry per index.
    struct StoredRows {
        accelerate::WeightCode code;
        const std::uint8_t* data;
        std::ptrdiff_t rowBytes;
        std::int64_t block; // columns sharing a scale and offset, or a table
    };
    std::optional<StoredRows> storedRows() const;
    // For rows [first, first + count) of storedRows: count × (columns / block) scales and offsets
    // (`second` may be null when there are no offsets; zero then), or tables of 2^bits entries
    // into `first`.
    void rowParameters(std::int64_t firstRow, std::int64_t rows, float* first, float* second) const;
    bool hasOffsets() const { return !offset_.empty(); }
    // Floats of parameters storedProduct resolves for `rows` rows.
    std::int64_t parameterFloats(std::int64_t rows) const;
    // The weight half of a quantized product's arguments (n, k, code, w, ldw, block and the scales
    // and offsets or tables) for rows [firstRow, firstRow + rows) of storedRows, the parameters
    // resolved into `parameters` (parameterFloats(rows) floats).
    accelerate::QuantizedGemmArguments storedProduct(const StoredRows& stored, std::int64_t firstRow, std::int64_t rows,
                                                     float* parameters) const;

private:
    // A grid of cells over the weight (scales, offsets or table groups): cell of row r's column j
    // is rowBase(r) + j / lastBlock.
    struct Grid {
        std::vector<std::int64_t> block;  // elements of the weight per cell, each dimension
        std::vector<std::int64_t> stride; // of the grid tensor, each dimension
        std::int64_t lastBlock = 1;
        // rowBase(r + 1) − rowBase(r) when it is the same for every row: 0 when all rows share
        // their cells, the stride of the grid's rows when each row has cells of its own; else -1.
        std::int64_t rowStep = -1;
        std::int64_t rowBase(const MilShape& rows, std::int64_t row) const;
    };

    CompressedWeight() = default;
    static Grid gridOver(const MilShape& shape, const MilShape& cells, const std::vector<std::int64_t>& strides);
    void expandRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const;
    void expandAffineRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const;
    void expandPaletteRow(std::int64_t row, std::int64_t column, std::int64_t count, float* out) const;
    void expandSparse(std::int64_t first, std::int64_t count, float* out) const;
    void expandStoredRows(const StoredRows& stored, std::int64_t firstRow, std::int64_t rows, float* out) const;
    void readCells(const MilTensor& values, const Grid& grid, std::int64_t firstRow, std::int64_t rows,
                   std::int64_t block, std::int64_t width, float* into) const;
    bool maskBit(std::int64_t index) const;

    Form form_ = Form::affine;
    MilElementType type_ = MilElementType::fp32;
    MilShape shape_;
    MilShape rows_; // shape_ with at least one dimension
    std::int64_t count_ = 0;
    std::int64_t columns_ = 1; // the last dimension
    MilTensor codes_;          // codes, indices, or the packed mask
    MilTensor scale_, offset_; // affine
    Grid scaleGrid_, offsetGrid_;
    MilTensor table_; // palette
    Grid tableGrid_;
    std::int64_t entries_ = 0, vectorSize_ = 1;
    std::size_t vectorAxis_ = 0;
    MilTensor values_;                   // sparse
    std::vector<std::int64_t> chunkSet_; // sparse: set mask bits before each chunk of elements
    std::int64_t nonzeros_ = 0;
};

} // namespace platform::coreml::mlprogram
