#include "platform/whisper/WhisperMath.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::whisper::math {

void setThreadCount(int threads) {
    // Resizing the pool is not free and races with products running elsewhere: only on change.
    threads = std::max(1, threads);
    if (openblas_get_num_threads() != threads) openblas_set_num_threads(threads);
}

void multiplyTransposed(const float* a, int m, int k, int lda, const float* b, int n, int ldb, float* c, int ldc,
                        bool accumulate) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, lda, b, ldb, accumulate ? 1.0f : 0.0f, c,
                ldc);
}

void linear(const WhisperLinear& layer, const float* x, int rows, float* y, bool accumulate) {
    multiplyTransposed(x, rows, layer.inputs, layer.inputs, layer.weight.data(), layer.outputs, layer.inputs, y,
                       layer.outputs, accumulate);
    if (layer.bias.empty()) return;
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<std::size_t>(r) * layer.outputs;
        for (int o = 0; o < layer.outputs; ++o)
            row[o] += layer.bias[static_cast<std::size_t>(o)];
    }
}

void layerNorm(const WhisperNorm& norm, const float* x, int rows, int width, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* in = x + static_cast<std::size_t>(r) * width;
        float* out = y + static_cast<std::size_t>(r) * width;
        double sum = 0.0;
        for (int i = 0; i < width; ++i)
            sum += in[i];
        const double mean = sum / width;
        double squares = 0.0;
        for (int i = 0; i < width; ++i)
            squares += (in[i] - mean) * (in[i] - mean);
        const auto scale = static_cast<float>(1.0 / std::sqrt(squares / width + 1e-5));
        for (int i = 0; i < width; ++i) {
            const auto index = static_cast<std::size_t>(i);
            out[i] = static_cast<float>(in[i] - mean) * scale * norm.weight[index] + norm.bias[index];
        }
    }
}

void gelu(std::span<float> values) {
    for (auto& value : values)
        value = 0.5f * value * (1.0f + std::erf(value * static_cast<float>(M_SQRT1_2)));
}

void softmax(std::span<float> row) {
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row)
        maximum = std::max(maximum, value);
    if (!std::isfinite(maximum)) {
        std::fill(row.begin(), row.end(), 0.0f);
        return;
    }
    double sum = 0.0;
    for (auto& value : row) {
        value = std::exp(value - maximum);
        sum += value;
    }
    const auto inverse = static_cast<float>(1.0 / sum);
    for (auto& value : row)
        value *= inverse;
}

void attention(const AttentionShape& shape, const float* q, int ldq, const float* k, int ldk, const float* v, int ldv,
               float* out, int ldo, std::vector<float>& scratch) {
    const int headSize = shape.width / shape.heads;
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(headSize)));
    scratch.resize(static_cast<std::size_t>(shape.queries) * shape.keys);
    for (int h = 0; h < shape.heads; ++h) {
        const int column = h * headSize;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, shape.queries, shape.keys, headSize, scale, q + column,
                    ldq, k + column, ldk, 0.0f, scratch.data(), shape.keys);
        for (int i = 0; i < shape.queries; ++i) {
            std::span row(scratch.data() + static_cast<std::size_t>(i) * shape.keys,
                          static_cast<std::size_t>(shape.keys));
            if (shape.causalOffset >= 0) {
                for (int j = shape.causalOffset + i + 1; j < shape.keys; ++j) {
                    row[static_cast<std::size_t>(j)] = -std::numeric_limits<float>::infinity();
                }
            }
            softmax(row);
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, shape.queries, headSize, shape.keys, 1.0f,
                    scratch.data(), shape.keys, v + column, ldv, 0.0f, out + column, ldo);
    }
}

} // namespace platform::whisper::math
