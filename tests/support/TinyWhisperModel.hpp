#pragma once

#include "platform/whisper/WhisperHyperParams.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Settings of a tiny model file. The defaults give a multilingual vocabulary (51865
// tokens, mostly without text) over a 16-frame window and two narrow layers each side.
struct TinyWhisperConfig {
    platform::whisper::WhisperHyperParams hparams{51865, 8, 16, 2, 2, 16, 16, 2, 2, 80, 1};
    std::vector<std::string> words;                       // texts of tokens 0, 1, ...; empty: defaultWords()
    std::uint32_t seed = 1;                               // of the random weights
    float weightScale = 0.5f;                             // standard deviation of the matrices
    float embeddingScale = 1.0f;                          // standard deviation of the token embedding
    float wordEmbeddingScale = 1.0f;                      // extra factor for the rows of the words, so they win often
    std::map<int, std::pair<int, float>> embeddingCopies; // row of token -> (row it copies, factor)
    std::int32_t matrixType = 1; // element type of the matrices (0 f32, 1 f16, 2.. block types)
    bool convBiasColumns = true; // write convolution biases as [1, n] as the converter does
    std::map<std::string, std::vector<std::int64_t>> shapeOverrides; // write these shapes instead
    std::set<std::string> omit;                                      // tensors left out
};

// A whisper model file with seeded random weights, built in memory. tensor() gives the
// values as written (after float16 rounding; before quantization for the block types, with
// the largest error the quantization may introduce) and the values the runtime must read
// back, for reference computations.
class TinyWhisperModel {
public:
    struct Tensor {
        std::vector<std::int64_t> shape; // innermost first, as in the file
        std::vector<float> values;
        std::vector<float> readBack; // what the file holds: values, or their quantized form
        std::int32_t type = 0;
        float tolerance = 0.0f; // largest quantization error
    };

    explicit TinyWhisperModel(TinyWhisperConfig config = {});

    static std::vector<std::string> defaultWords();

    const TinyWhisperConfig& config() const { return config_; }
    const platform::whisper::WhisperHyperParams& hparams() const { return config_.hparams; }
    const std::vector<float>& melFilters() const { return melFilters_; }
    const Tensor& tensor(const std::string& name) const { return tensors_.at(name); }
    const std::vector<std::string>& tensorNames() const { return order_; }

    // The complete file.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Offset of a tensor's data in bytes().
    std::size_t dataOffset(const std::string& name) const { return offsets_.at(name); }
    void write(const std::filesystem::path& path) const;
    static void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

private:
    TinyWhisperConfig config_;
    std::vector<float> melFilters_;
    std::map<std::string, Tensor> tensors_;
    std::vector<std::string> order_;
    std::map<std::string, std::size_t> offsets_;
    std::vector<std::uint8_t> bytes_;
};

} // namespace testsupport
