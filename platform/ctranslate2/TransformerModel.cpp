/*
 * Turns a parsed model file, a configuration and a vocabulary into a checked, immutable set of
 * Transformer weights. A Builder takes variables out of the file by name and records every name it
 * finds, while free functions assemble layers from the pieces it returns. The width is read from
 * the decoder's embedding table and the other shapes are checked against it. Once everything has
 * been taken, a variable that was never looked up is an error, so each name the runtime accepts
 * must pass through the Builder. Special token ids are resolved last, from the vocabulary.
 */
#include "platform/ctranslate2/TransformerModel.hpp"

#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/ModelFile.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

namespace platform::ctranslate2 {
namespace {

// A flag or count as a message shows it: whole numbers without decimals.
std::string numberText(double value) {
    // The bound keeps the cast within the range of long long. 8.0 gives "8", while 0.5 takes the
    // other path and gives "0.500000".
    if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

// Scalars that only matter for features this runtime does not return (attention alignment) or
// for inputs it never sees (several source features); read and left aside.
constexpr const char* ignoredScalars[] = {"encoder/embeddings_merge", "decoder/alignment_layer",
                                          "decoder/alignment_heads"};

// Flags of features this runtime does not run: present, they must be off.
constexpr const char* offFlags[] = {"encoder/multi_query_attention", "decoder/alibi",
                                    "decoder/alibi_use_positive_positions", "decoder/scale_alibi",
                                    "decoder/start_from_zero_embedding"};

// Takes the variables a model needs out of a model file, checking each, and keeps track of
// what was taken so that nothing unexplained is left over.
class Builder {
public:
    // Both arguments are kept as references, so the file and the path string must outlive the
    // Builder.
    Builder(const ModelFile& file, const std::string& path) : file_(file), path_(path) {}

    // Being noreturn, it lets matrix() and floats() end in a catch block without returning a
    // value.
    [[noreturn]] void fail(const std::string& reason) const { throw ModelError(path_, reason); }

    // Looking a variable up is what marks it as taken, even if the caller then ignores its value.
    // Null means the file has no such name, and nothing is recorded.
    const Variable* optional(const std::string& name) {
        const auto* variable = file_.find(name);
        if (variable) {
            used_.insert(name);
            // Keyed by the buffer's address, so two variables that share one buffer add its size
            // only once.
            storages_.insert(variable->bytes.get());
        }
        return variable;
    }

    const Variable& require(const std::string& name) {
        const auto* variable = optional(name);
        if (!variable) fail("the variable '" + name + "' is missing");
        return *variable;
    }

    // Names are sorted, so the first one not less than the prefix starts with it if any name does.
    // This marks nothing as taken.
    bool has(const std::string& prefix) const {
        const auto found = file_.variables().lower_bound(prefix);
        return found != file_.variables().end() && found->first.starts_with(prefix);
    }

    // `absent` is returned only when the name is missing; a variable that is present but not a
    // scalar, or not finite, is an error instead of falling back.
    double scalar(const std::string& name, double absent) {
        const auto* variable = optional(name);
        if (!variable) return absent;
        if (!variable->isScalar())
            fail("the variable '" + name + "' has shape " + variable->shapeText() + ", not a scalar");
        const double value = variable->scalarValue();
        if (!std::isfinite(value)) fail("the variable '" + name + "' is not a finite number");
        return value;
    }

    // [rows, columns]; rows 0 takes whatever the file has.
    WeightMatrix matrix(const std::string& name, std::size_t rows, std::size_t columns) {
        const auto& weight = require(name);
        // A scale is looked up for int8 weights only and may be null. Beside a weight of another
        // type a "_scale" variable stays untaken, and checkNothingLeft() then rejects the file.
        const auto* scale = weight.type == DataType::int8 ? optional(name + "_scale") : nullptr;
        WeightMatrix matrix;
        // WeightMatrix reports a bad variable without knowing its name, so the error is rethrown
        // with the name and the model's path.
        try {
            matrix = WeightMatrix(weight, scale);
        } catch (const std::invalid_argument& error) {
            fail("the variable '" + name + "' " + error.what());
        }
        // The column count is always checked, even when the row count is left to the file.
        if ((rows != 0 && matrix.rows() != rows) || matrix.columns() != columns)
            fail("the variable '" + name + "' has shape " + weight.shapeText() + ", expected [" +
                 (rows ? std::to_string(rows) : std::string("n")) + ", " + std::to_string(columns) + "]");
        return matrix;
    }

    // The shape must match exactly, in rank as well as sizes, and every converted value must be
    // finite.
    std::vector<float> floats(const std::string& name, std::vector<std::size_t> shape) {
        const auto& variable = require(name);
        if (variable.shape != shape) {
            // Built only for its shapeText(), so that both shapes in the message are written the
            // same way.
            Variable expected;
            expected.shape = std::move(shape);
            fail("the variable '" + name + "' has shape " + variable.shapeText() + ", expected " +
                 expected.shapeText());
        }
        try {
            auto values = variable.toFloat();
            for (float v : values)
                if (!std::isfinite(v)) fail("the variable '" + name + "' holds a value that is not finite");
            return values;
        } catch (const std::invalid_argument& error) {
            fail("the variable '" + name + "' " + error.what());
        }
    }

    LinearWeights linear(const std::string& scope, std::size_t rows, std::size_t columns) {
        LinearWeights linear{matrix(scope + "/weight", rows, columns), {}};
        // The bias length follows the rows actually read, which matters when `rows` is 0: a [4096,
        // 1024] weight needs 4096 bias values.
        linear.bias = floats(scope + "/bias", {linear.weight.rows()});
        return linear;
    }

    LayerNormWeights norm(const std::string& scope, std::size_t width) {
        return {floats(scope + "/gamma", {width}), floats(scope + "/beta", {width})};
    }

    // Meaningful only after every lookup has been made, since a variable not yet asked for counts
    // as left over.
    void checkNothingLeft() const {
        for (const auto& [name, variable] : file_.variables())
            if (!used_.contains(name))
                fail("the variable '" + name + "' is not part of the Transformer this runtime runs");
    }

    // Sums the file's own buffers, as stored there, over the variables taken so far.
    std::size_t storedBytes() const {
        std::size_t total = 0;
        for (const auto* storage : storages_)
            total += storage->size();
        return total;
    }

private:
    const ModelFile& file_;
    const std::string& path_;
    // Names found by optional(), compared with the whole file in checkNothingLeft().
    std::set<std::string> used_;
    // Non-owning addresses of the buffers behind those variables.
    std::set<const std::vector<std::byte>*> storages_;
};

std::size_t heads(Builder& builder, const std::string& scope, std::size_t width) {
    const double value = builder.scalar(scope + "/num_heads", 8);
    // The range is tested first, so the cast is valid and the divisor is at least 1. With width
    // 1024, 16 heads pass at 64 values each, while 12 fail because 1024 % 12 is 4.
    if (value < 1 || value > static_cast<double>(width) || value != std::floor(value) ||
        width % static_cast<std::size_t>(value) != 0)
        builder.fail("'" + scope + "/num_heads' is " + numberText(value) + ", which does not divide the width " +
                     std::to_string(width));
    return static_cast<std::size_t>(value);
}

// A missing flag takes the supported value, 1 for pre_norm and 0 for activation, so files without
// them pass.
void checkFlavour(Builder& builder, const std::string& scope) {
    if (builder.scalar(scope + "/pre_norm", 1) == 0)
        builder.fail("'" + scope + "/pre_norm' is off; this runtime runs pre-norm Transformers only");
    const double activation = builder.scalar(scope + "/activation", 0);
    if (activation != 0)
        builder.fail("'" + scope + "/activation' is " + numberText(activation) + "; this runtime runs ReLU (0) only");
}

// The variable's type decides its meaning: a floating-point value is the multiplier itself,
// anything else is a flag for sqrt(width). With width 1024, a float 1 gives 1, but an integer 1
// gives 32, as does a missing variable.
float embeddingScale(Builder& builder, const std::string& scope, std::size_t width) {
    const std::string name = scope + "/scale_embeddings";
    const auto* variable = builder.optional(name);
    if (!variable) return std::sqrt(static_cast<float>(width));
    const double value = builder.scalar(name, 1);
    if (variable->type == DataType::float32 || variable->type == DataType::float16) {
        if (value <= 0) builder.fail("'" + name + "' is " + numberText(value) + ", not above 0");
        return static_cast<float>(value);
    }
    return value != 0 ? std::sqrt(static_cast<float>(width)) : 1.0f;
}

// Layers must be numbered from 0 without gaps. With layers 0, 1 and 3 the count is 2, and layer 3
// is later refused as left over. The closing slash keeps "layer_1/" from matching "layer_10/".
std::size_t layerCount(const Builder& builder, const std::string& scope) {
    std::size_t count = 0;
    while (builder.has(scope + "/layer_" + std::to_string(count) + "/"))
        ++count;
    if (count == 0) builder.fail("the " + scope + " has no layers");
    return count;
}

// Only the rank and a nonzero row count are checked here; embeddings() checks the width when it
// reads the same variable in full.
std::size_t positionRows(Builder& builder, const std::string& scope) {
    const std::string name = scope + "/position_encodings/encodings";
    const auto& positions = builder.require(name);
    if (positions.shape.size() != 2 || positions.shape[0] == 0)
        builder.fail("the variable '" + name + "' has shape " + positions.shapeText() + ", not [positions, width]");
    return positions.shape[0];
}

EmbeddingWeights embeddings(Builder& builder, const std::string& scope, const std::string& table, std::size_t rows,
                            std::size_t width, std::size_t positions) {
    EmbeddingWeights e;
    e.table = builder.matrix(scope + "/" + table, rows, width);
    e.scale = embeddingScale(builder, scope, width);
    e.positions = builder.floats(scope + "/position_encodings/encodings", {positions, width});
    e.positionCount = positions;
    return e;
}

// The inner width is whatever linear_0 has, so that must be read before linear_1: an inner weight
// of [4096, 1024] requires an outer one of [1024, 4096].
FeedForwardWeights feedForward(Builder& builder, const std::string& scope, std::size_t width) {
    FeedForwardWeights f;
    f.norm = builder.norm(scope + "/layer_norm", width);
    f.inner = builder.linear(scope + "/linear_0", 0, width);
    f.outer = builder.linear(scope + "/linear_1", width, f.inner.outputs());
    return f;
}

// Some converters stored a multi-query flag in every attention layer, 0 for this model; on, the
// keys and values of one head would serve every query, another computation.
void checkMultiHead(Builder& builder, const std::string& scope) {
    const std::string name = scope + "/multi_query";
    const double value = builder.scalar(name, 0);
    if (value != 0)
        builder.fail("'" + name + "' is " + numberText(value) + "; this runtime runs multi-head attention only");
}

// Other converters stored "decoder/multi_query_attention" = 1 in every file although the model
// has full multi-head attention, so only the fused projections' shapes tell whether keys and
// values are shared.
void checkDecoderMultiQuery(Builder& builder, std::size_t width, std::size_t layers) {
    const std::string flag = "decoder/multi_query_attention";
    const double value = builder.scalar(flag, 0);
    if (value == 0) return;
    if (value != 1) builder.fail("'" + flag + "' is " + numberText(value) + ", not a flag (0 or 1)");
    // With width 1024 and 16 heads of 64, full attention has 3 * 1024 = 3072 rows, while one
    // shared key and value head would give 1024 + 2 * 64 = 1152. A missing or non-matrix weight is
    // passed over here, as selfAttention() rejects it.
    for (std::size_t i = 0; i < layers; ++i) {
        const auto name = "decoder/layer_" + std::to_string(i) + "/self_attention/linear_0/weight";
        const auto* weight = builder.optional(name);
        if (weight && weight->shape.size() == 2 && weight->shape[0] != 3 * width)
            builder.fail("'" + flag + "' is 1 and '" + name + "' has shape " + weight->shapeText() +
                         ": keys and values shared by all heads, which this runtime does not run");
    }
}

SelfAttentionWeights selfAttention(Builder& builder, const std::string& scope, std::size_t width) {
    checkMultiHead(builder, scope);
    // The initialisers follow the field order of SelfAttentionWeights; linear_0 yields queries,
    // keys and values in one product, hence three widths of rows.
    return {builder.norm(scope + "/layer_norm", width), builder.linear(scope + "/linear_0", 3 * width, width),
            builder.linear(scope + "/linear_1", width, width)};
}

// Queries come from the decoder state and keys and values from the encoder output, so they need
// separate projections, linear_0 and linear_1; linear_2 is the output.
CrossAttentionWeights crossAttention(Builder& builder, const std::string& scope, std::size_t width) {
    checkMultiHead(builder, scope);
    return {builder.norm(scope + "/layer_norm", width), builder.linear(scope + "/linear_0", width, width),
            builder.linear(scope + "/linear_1", 2 * width, width), builder.linear(scope + "/linear_2", width, width)};
}

EncoderLayerWeights encoderLayer(Builder& builder, const std::string& scope, std::size_t width) {
    return {selfAttention(builder, scope + "/self_attention", width), feedForward(builder, scope + "/ffn", width)};
}

// In the file, the scope "attention" without a prefix is the attention over the encoder output.
DecoderLayerWeights decoderLayer(Builder& builder, const std::string& scope, std::size_t width) {
    return {selfAttention(builder, scope + "/self_attention", width),
            crossAttention(builder, scope + "/attention", width), feedForward(builder, scope + "/ffn", width)};
}

TransformerWeights buildWeights(Builder& builder, std::size_t vocabularySize, float epsilon) {
    TransformerWeights w;
    w.epsilon = epsilon;
    // The shape is checked before shape[1] is read, because every later check depends on the
    // width.
    const auto& table = builder.require("decoder/embeddings/weight");
    if (table.shape.size() != 2 || table.shape[1] == 0)
        builder.fail("the variable 'decoder/embeddings/weight' has shape " + table.shapeText() +
                     ", not [vocabulary, width]");
    w.width = table.shape[1];
    w.decoderEmbeddings =
        embeddings(builder, "decoder", "embeddings/weight", vocabularySize, w.width, positionRows(builder, "decoder"));
    w.encoderEmbeddings = embeddings(builder, "encoder", "embeddings_0/weight", vocabularySize, w.width,
                                     positionRows(builder, "encoder"));

    for (const std::string scope : {"encoder", "decoder"})
        checkFlavour(builder, scope);
    // Read only to mark them as taken; otherwise checkNothingLeft() would refuse files that have
    // them.
    for (const char* name : ignoredScalars)
        builder.scalar(name, 0);
    for (const char* name : offFlags)
        if (builder.scalar(name, 0) != 0)
            builder.fail("'" + std::string(name) + "' is on; this runtime does not run it");

    w.encoderHeads = heads(builder, "encoder", w.width);
    w.decoderHeads = heads(builder, "decoder", w.width);
    const auto encoderLayers = layerCount(builder, "encoder");
    for (std::size_t i = 0; i < encoderLayers; ++i)
        w.encoderLayers.push_back(encoderLayer(builder, "encoder/layer_" + std::to_string(i), w.width));
    w.encoderNorm = builder.norm("encoder/layer_norm", w.width);
    const auto decoderLayers = layerCount(builder, "decoder");
    // Runs before the layers are built, so that shared keys and values are reported as such and
    // not as a plain shape mismatch.
    checkDecoderMultiQuery(builder, w.width, decoderLayers);
    for (std::size_t i = 0; i < decoderLayers; ++i)
        w.decoderLayers.push_back(decoderLayer(builder, "decoder/layer_" + std::to_string(i), w.width));
    w.decoderNorm = builder.norm("decoder/layer_norm", w.width);
    w.projection = builder.matrix("decoder/projection/weight", vocabularySize, w.width);
    // Must stay after the last lookup.
    builder.checkNothingLeft();
    return w;
}

// `key` is the config.json entry that named the token, used only in the message.
std::size_t tokenId(const Vocabulary& vocabulary, const std::string& token, const char* key,
                    const std::string& vocabularyPath) {
    const auto id = vocabulary.find(token);
    if (!id) throw ModelError(vocabularyPath, std::string("lacks the ") + key + " \"" + token + "\" of config.json");
    return *id;
}

} // namespace

TransformerModel::TransformerModel(const ModelFile& file, ModelConfig config, Vocabulary vocabulary,
                                   const std::string& modelPath, const std::string& vocabularyPath)
    : config_(std::move(config)), vocabulary_(std::move(vocabulary)) {
    Builder builder(file, modelPath);
    const auto& table = builder.require("decoder/embeddings/weight");
    // Compared before the weights are built, so that a mismatch is blamed on the vocabulary file
    // and not on the model. An empty shape is skipped to avoid reading shape[0]; buildWeights()
    // rejects it.
    if (!table.shape.empty() && table.shape[0] != vocabulary_.size())
        throw ModelError(vocabularyPath, "holds " + std::to_string(vocabulary_.size()) +
                                             " tokens, but the model's embeddings have " +
                                             std::to_string(table.shape[0]) + " rows");
    weights_ = buildWeights(builder, vocabulary_.size(), config_.layerNormEpsilon.value_or(1e-5f));
    // Must follow buildWeights(), whose lookups fill the set of buffers being summed.
    storedBytes_ = builder.storedBytes();
    eosId_ = tokenId(vocabulary_, config_.eosToken, "eos_token", vocabularyPath);
    // A missing start token is tolerated unless the configuration adds it to source texts.
    if (auto bos = vocabulary_.find(config_.bosToken)) bosId_ = *bos;
    // Called for its exception alone: the lookup above has already failed, so this one fails too
    // and names the token.
    if (config_.addSourceBos && !bosId_) tokenId(vocabulary_, config_.bosToken, "bos_token", vocabularyPath);
    if (config_.decoderStartToken)
        decoderStartId_ = tokenId(vocabulary_, *config_.decoderStartToken, "decoder_start_token", vocabularyPath);
}

std::shared_ptr<const TransformerModel> TransformerModel::load(const std::filesystem::path& folder) {
    const auto modelPath = folder / "model.bin";
    auto config = ModelConfig::read(folder / "config.json");
    // The configuration is read first because the vocabulary needs its unknown token.
    auto vocabulary = Vocabulary::read(folder, "shared_vocabulary", config.unkToken);
    const auto file = ModelFile::read(modelPath);
    const auto json = folder / "shared_vocabulary.json";
    std::error_code error;
    // This path serves messages only. The error_code overload of exists() does not throw; on
    // failure the ".txt" name is used.
    const auto vocabularyPath =
        (std::filesystem::exists(json, error) ? json : folder / "shared_vocabulary.txt").string();
    return std::make_shared<const TransformerModel>(file, std::move(config), std::move(vocabulary), modelPath.string(),
                                                    vocabularyPath);
}

} // namespace platform::ctranslate2
