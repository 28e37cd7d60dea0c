#pragma once

#include "platform/ctranslate2/SearchOptions.hpp"
#include "tests/support/TinyTranslationModel.hpp"

#include <cstddef>
#include <vector>

namespace testsupport {

// A plain, obviously-correct forward pass and beam search in double precision over the values
// the tiny-model writer produced, for comparison with the optimised runtime. No caches, no BLAS,
// no batching: every value is computed from its definition, the decoder recomputing the whole
// sequence at every step. Linear layers with int8 weights quantize their inputs row by row
// (scale 127 / max|row|, rounded to even) and divide the integer sums by both scales, as int8
// models compute.
class TranslationReference {
public:
    using Matrix = std::vector<double>; // row-major, rows of the model width

    explicit TranslationReference(const TinyTranslationModel& model) : model_(model) {}

    // The encoder output of `source`.
    Matrix encode(const std::vector<std::size_t>& source) const;
    // The logits after the last of `inputs` (the start token first), given the encoder output.
    std::vector<double> logits(const Matrix& memory, const std::vector<std::size_t>& inputs) const;

    struct Hypothesis {
        std::vector<std::size_t> ids; // the prefix first, the end token last when chosen
        double score = 0;
    };
    // Beam search with the runtime's rules and options, best hypothesis first.
    std::vector<Hypothesis> search(const std::vector<std::size_t>& source, std::size_t start,
                                   const std::vector<std::size_t>& prefix,
                                   const platform::ctranslate2::SearchOptions& options) const;

private:
    Matrix linear(const std::string& scope, const Matrix& x, bool relu = false) const;
    Matrix norm(const std::string& scope, const Matrix& x) const;
    Matrix embed(const std::string& scope, const std::string& table, const std::vector<std::size_t>& ids) const;
    Matrix feedForward(const std::string& scope, const Matrix& x) const;

    const TinyTranslationModel& model_;
};

} // namespace testsupport
