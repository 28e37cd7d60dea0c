#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

// Extra flags that converters of earlier years wrote into every M2M100 file, beside the
// variables of the current form.
enum class ConverterForm {
    current,
    decoderMultiQueryFlag, // "decoder/multi_query_attention" = 1, a flag the model never used
    perLayerMultiQuery,    // "<attention scope>/multi_query" = 0 in every attention layer
};

// Settings of a tiny translation model in the converted M2M100 layout. The defaults give a
// 12-token vocabulary, width 8 with 2 heads, a 16-wide feed-forward layer, one layer on each side
// and 16 positions, with int8 weights.
struct TinyTranslationConfig {
    std::vector<std::string> tokens; // the vocabulary; empty: defaultTokens()
    std::size_t width = 8;
    std::size_t heads = 2;
    std::size_t ffn = 16;
    std::size_t encoderLayers = 1;
    std::size_t decoderLayers = 1;
    std::size_t positions = 16;
    // Element type code of the linear and embedding weights: 0 float32, 1 int8 (with float32 row
    // scales), 4 float16. A float16 model stores its other tensors as float16 too.
    std::uint8_t weightType = 1;
    std::uint32_t seed = 1;
    float weightScale = 1.0f;    // standard deviation of the linear weights, times 1 / sqrt(inputs)
    float embeddingScale = 1.0f; // standard deviation of the embedding table
    // Extra factor on embedding rows (token id -> factor), to make tokens likelier or rarer.
    std::map<std::size_t, float> rowFactors;
    // When above 0: the decoder's final norm adds this much of the favoured token's embedding
    // direction, so that the token wins every free step by a wide margin.
    float favour = 0;
    std::size_t favouredToken = 0;
    // false: int8 weights are drawn uniformly as int8 values and not kept for reference, so that
    // a model of a real model's size fits in memory and is written in seconds.
    bool keepValues = true;
    ConverterForm form = ConverterForm::current;
};

// A converted translation model with seeded random weights, built in memory as the converter
// writes it: the records sorted by name, the shared embedding, projection and position table
// written once with three alias records. values() gives every tensor as the runtime must read
// it back (int8 divided by its row scale, float16 rounded), for reference computations. The
// records stay editable, so tests can damage a file record by record before writing it.
class TinyTranslationModel {
public:
    struct Record {
        std::string name;
        std::vector<std::uint32_t> shape;
        std::uint8_t type = 0; // element type code
        std::vector<std::uint8_t> payload;
        std::optional<std::uint32_t> byteCount; // written instead of the payload's size
    };
    struct Alias {
        std::string name;
        std::string target;
    };
    // An int8 weight as stored: its values and one scale per row.
    struct Quantized {
        std::vector<std::int8_t> values;
        std::vector<float> scales;
    };

    explicit TinyTranslationModel(TinyTranslationConfig config = {});

    // "<s> <pad> </s> <unk> ▁a ▁b ▁c ▁d __en__ __de__ madeupword0 madeupword1".
    static std::vector<std::string> defaultTokens();

    const TinyTranslationConfig& config() const { return config_; }
    const std::vector<std::string>& tokens() const { return config_.tokens; }
    std::size_t tokenId(const std::string& token) const;

    // Values of a tensor by name (aliases resolved), row-major; throws std::out_of_range for a
    // weight that was not kept.
    const std::vector<double>& values(const std::string& name) const;
    // The int8 form of an int8 weight; none for other types.
    const Quantized* quantized(const std::string& name) const;
    double scalar(const std::string& name) const;

    std::uint32_t version = 6;
    std::string specName = "TransformerSpec";
    std::uint32_t revision = 7;
    std::vector<Record> records;
    std::vector<Alias> aliases;
    Record* record(const std::string& name);

    // The model.bin bytes of the header, records and aliases as they stand.
    std::vector<std::uint8_t> bytes() const;
    // config.json as the converter writes it for M2M100.
    std::string configJson() const;
    // The vocabulary as a JSON array, every non-ASCII character as a \u escape.
    std::string vocabularyJson() const;
    // Writes model.bin, config.json and shared_vocabulary.json into `folder` (created).
    void writeFolder(const std::filesystem::path& folder) const;
    static void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

private:
    void add(const std::string& name, std::vector<std::uint32_t> shape, std::uint8_t type, std::vector<double> values);
    void addWeight(const std::string& name, std::size_t rows, std::size_t columns, double deviation,
                   const std::map<std::size_t, float>& rowFactors = {});
    void addFloats(const std::string& name, std::vector<std::uint32_t> shape, std::vector<double> values);
    void addLinear(const std::string& scope, std::size_t rows, std::size_t columns);
    void addNorm(const std::string& scope, std::vector<double> shift = {});

    TinyTranslationConfig config_;
    std::mt19937 random_;
    std::map<std::string, std::vector<double>> values_;
    std::map<std::string, Quantized> quantized_;
    std::map<std::string, std::string> aliasTargets_;
};

} // namespace testsupport
