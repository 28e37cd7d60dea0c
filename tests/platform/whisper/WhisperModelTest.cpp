/*
 * Tests the model loader with generated files, both sound and damaged. The generator builds a file
 * as bytes, a helper writes them to a temporary directory and loads them, and the tests compare
 * the loaded values with what the generator holds. Damaged files come from patching bytes at
 * computed offsets or from a changed generator config, and the error must then begin with the path
 * and name the fault. Further tests cover the special token ids and the matrices stored in block
 * types.
 */
#include "platform/whisper/WhisperModel.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/whisper/TensorType.hpp"
#include "platform/whisper/WhisperModelError.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace platform::whisper;
using testsupport::TinyWhisperConfig;
using testsupport::TinyWhisperModel;

namespace {

// Writes the bytes to the same name on each call, so a directory holds one model at a time. The
// error test relies on the name model.bin when it checks the start of the message.
std::shared_ptr<const WhisperModel> loadBytes(const testsupport::TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / "model.bin";
    TinyWhisperModel::writeBytes(path, bytes);
    return WhisperModel::load(path);
}

// Every value of a stored matrix, row after row.
std::vector<float> expanded(const WeightMatrix& matrix) {
    std::vector<float> values(static_cast<std::size_t>(matrix.rows()) * matrix.columns());
    matrix.expandRows(0, matrix.rows(), values.data());
    return values;
}

// Overwrites four bytes in place in the machine's byte order; the offset must leave four bytes
// before the end. The offsets used below follow the file's layout: magic at 0, eleven
// hyper-parameters from 4, the two mel filter sizes at 48 and 52, the filters from 56, then the
// vocabulary and the tensors.
void patch32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

} // namespace

TEST(WhisperModel, LoadsEveryTensorAsWritten) {
    testsupport::TempDir dir;
    TinyWhisperModel file;
    const auto model = loadBytes(dir, file.bytes());
    EXPECT_EQ(model->hparams().nVocab, 51865);
    EXPECT_EQ(model->melFilters(), file.melFilters());
    EXPECT_EQ(model->vocabulary().text(4), " hello");
    EXPECT_EQ(model->vocabulary().text(40), ""); // no text in the file
    const auto& w = model->weights();
    EXPECT_EQ(expanded(w.conv1.weight), file.tensor("encoder.conv1.weight").values);
    EXPECT_EQ(w.conv2.bias, file.tensor("encoder.conv2.bias").values); // stored as a [1, n] column
    EXPECT_EQ(expanded(w.encoderLayers[1].mlp2.weight), file.tensor("encoder.blocks.1.mlp.2.weight").values);
    EXPECT_EQ(w.decoderLayers[0].crossAttn.value.bias, file.tensor("decoder.blocks.0.cross_attn.value.bias").values);
    EXPECT_EQ(expanded(w.tokenEmbedding), file.tensor("decoder.token_embedding.weight").values);
    // Whisper's key projections have no bias, so the loaded vector is empty and the file need not
    // hold such a tensor.
    EXPECT_TRUE(w.decoderLayers[1].attn.key.bias.empty());
    // The first MLP matrix widens the state fourfold: 4 * 16 = 64.
    EXPECT_EQ(w.decoderLayers[1].mlp0.outputs(), 64);
}

// The ids follow from the size alone. The start token is the end token plus one, the languages
// come next, and translate follows the last of them: 50258 + 99 + 1 = 50358 for 51865 tokens, and
// 50359 with the hundredth language of 51866. Each size leaves 1501 timestamp tokens at the end,
// for example 51865 - 50364.
TEST(WhisperModel, SpecialTokensFollowTheVocabularySize) {
    struct Case {
        int size;
        bool multilingual;
        int languages, eot, sot, translate, transcribe, noSpeech, noTimestamps, timestampBegin;
    };
    const Case cases[] = {
        {51864, false, 99, 50256, 50257, 50357, 50358, 50361, 50362, 50363},
        {51865, true, 99, 50257, 50258, 50358, 50359, 50362, 50363, 50364},
        {51866, true, 100, 50257, 50258, 50359, 50360, 50363, 50364, 50365},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // One text is enough, because the special tokens get their names from their ids and not
        // from the list of texts.
        const WhisperVocabulary vocabulary(c.size, {"a"});
        EXPECT_EQ(vocabulary.isMultilingual(), c.multilingual);
        EXPECT_EQ(vocabulary.languageCount(), c.languages);
        EXPECT_EQ(vocabulary.eot(), c.eot);
        EXPECT_EQ(vocabulary.sot(), c.sot);
        // Language 0 sits right after the start token, so language 4 is at sot + 1 + 4.
        EXPECT_EQ(vocabulary.languageToken(4), c.sot + 5); // "ru"
        EXPECT_EQ(vocabulary.translate(), c.translate);
        EXPECT_EQ(vocabulary.transcribe(), c.transcribe);
        EXPECT_EQ(vocabulary.noSpeech(), c.noSpeech);
        EXPECT_EQ(vocabulary.noTimestamps(), c.noTimestamps);
        EXPECT_EQ(vocabulary.timestampBegin(), c.timestampBegin);
        EXPECT_EQ(vocabulary.describe(c.sot + 5), "[_LANG_ru]");
        EXPECT_EQ(vocabulary.describe(c.eot), "[_EOT_]");
    }
}

// Each case damages one thing and expects a part of the message that names it. The cases share one
// good file, whose bytes are copied before they are changed.
TEST(WhisperModel, BadFilesFailWithAClearMessage) {
    const TinyWhisperModel good;
    const auto conv1 = good.dataOffset("encoder.conv1.weight");
    const auto last = good.tensorNames().back();
    struct Case {
        const char* name;
        // Called when the case runs. Some builders spoil a copy of the good bytes, others generate
        // a new model from a changed config.
        std::function<std::vector<std::uint8_t>()> bytes;
        const char* message;
    };
    const Case cases[] = {
        {"bad magic",
         [&] {
             auto b = good.bytes();
             b[0] ^= 1;
             return b;
         },
         "not a model file (bad magic)"},
        {"empty file", [] { return std::vector<std::uint8_t>(); }, "file ends inside the magic"},
        {"truncated header", [&] { return std::vector(good.bytes().begin(), good.bytes().begin() + 20); },
         "file ends inside the hyper-parameters"},
        {"truncated tensor",
         [&] {
             auto b = good.bytes();
             // Cuts into the last value of the last tensor, so everything before it still reads
             // well.
             b.resize(b.size() - 3);
             return b;
         },
         "file ends inside tensor 'decoder.ln.bias'"},
        {"cut inside a tensor header",
         [&] {
             auto b = good.bytes();
             // The tensor's header is 12 bytes of fields, 12 bytes for three dimensions and a name
             // of 20, 44 in all. Stopping 30 bytes before the data leaves 14 of them, so the file
             // ends inside the first dimension.
             b.resize(conv1 - 30);
             return b;
         },
         "file ends inside"},
        {"wrong shape",
         [] {
             TinyWhisperConfig config;
             config.shapeOverrides["encoder.blocks.0.attn.query.weight"] = {16, 8};
             return TinyWhisperModel(config).bytes();
         },
         "tensor 'encoder.blocks.0.attn.query.weight' has shape [16, 8], expected [16, 16]"},
        {"missing tensor",
         [] {
             TinyWhisperConfig config;
             config.omit.insert("decoder.blocks.1.cross_attn.out.weight");
             return TinyWhisperModel(config).bytes();
         },
         "tensor 'decoder.blocks.1.cross_attn.out.weight' is missing"},
        {"tensor twice",
         [&] {
             auto b = good.bytes();
             // The last tensor's record begins with three 4-byte fields, one 4-byte dimension and
             // the name: 12 + 4 + 15 = 31 bytes before the data of decoder.ln.bias.
             const auto start = good.dataOffset(last) - (12 + 4 + last.size());
             b.insert(b.end(), b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
             return b;
         },
         "tensor 'decoder.ln.bias' appears twice"},
        {"unknown element type",
         [&] {
             auto b = good.bytes();
             // The element type is the third field of the 44-byte header, so it lies at 44 - 8 =
             // 36 bytes before the data.
             patch32(b, conv1 - 36, 12);
             return b;
         },
         "unknown element type 12"},
        {"vocabulary too small for the special tokens",
         [&] {
             auto b = good.bytes();
             patch32(b, 4, 60);
             return b;
         },
         "hyper-parameter n_vocab = 60 is outside"},
        {"more token texts than tokens",
         [&] {
             auto b = good.bytes();
             // The number of token texts follows the filters, at 56 + 80 * 201 * 4 = 64376.
             patch32(b, 56 + 80 * 201 * 4, 60000);
             return b;
         },
         "the vocabulary lists 60000 tokens, the model has 51865"},
        {"decoder context without room for a text token",
         [&] {
             auto b = good.bytes();
             // Offset 24 is the sixth hyper-parameter, and 9 is one below the smallest context
             // accepted.
             patch32(b, 24, 9);
             return b;
         },
         "hyper-parameter n_text_ctx = 9 is outside [10, 16384]"},
        {"heads do not divide the width",
         [&] {
             auto b = good.bytes();
             // Offset 16 is the encoder's head count; its width of 16 does not divide by 3.
             patch32(b, 16, 3);
             return b;
         },
         "not a multiple of its head count"},
        {"mel filters of another size",
         [&] {
             auto b = good.bytes();
             // Only the filter block's own size changes. The header still says 80 mels, so the two
             // disagree.
             patch32(b, 48, 81);
             return b;
         },
         "mel filters are 81 x 201, expected 80 x 201"},
        {"hostile token length",
         [&] {
             auto b = good.bytes();
             // The length of the first text comes right after the count. The value is the largest
             // 32-bit signed integer, far more than the file holds.
             patch32(b, 56 + 80 * 201 * 4 + 4, 0x7fffffff);
             return b;
         },
         "a token of 2147483647 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // An exception of another type is not caught here and fails the test as a whole.
        try {
            loadBytes(dir, c.bytes());
            ADD_FAILURE() << "loaded";
        } catch (const WhisperModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            // Searching backwards from position 0 can match only at the start, so the message has
            // to begin with the path.
            EXPECT_EQ(std::string(error.what()).rfind((dir / "model.bin").string() + ": ", 0), 0u);
        }
    }
}

TEST(WhisperModel, MissingFileIsAPlatformError) {
    testsupport::TempDir dir;
    EXPECT_THROW(WhisperModel::load(dir / "absent.bin"), platform::PlatformError);
}

// Block types lose precision, so the loaded values are checked twice: against the original values
// within the step size, and closely against what the stored blocks decode to.
TEST(WhisperModel, BlockQuantizedMatricesLoadWithinTheirStepSize) {
    for (std::int32_t type : {2, 3, 6, 7, 8}) {
        SCOPED_TRACE(type);
        TinyWhisperConfig config;
        config.hparams = {51865, 8, 32, 2, 1, 16, 32, 2, 1, 80, type};
        config.matrixType = type;
        const TinyWhisperModel file(config);
        testsupport::TempDir dir;
        const auto model = loadBytes(dir, file.bytes());
        const auto& written = file.tensor("encoder.blocks.0.mlp.0.weight");
        ASSERT_EQ(written.type, type);
        const auto loaded = expanded(model->weights().encoderLayers[0].mlp0.weight);
        ASSERT_EQ(loaded.size(), written.values.size());
        double largest = 0;
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            largest = std::max(largest, static_cast<double>(std::fabs(loaded[i] - written.values[i])));
        }
        // The margin of one percent and the small constant leave room for float rounding.
        EXPECT_LE(largest, written.tolerance * 1.01 + 1e-6);
        // A tolerance of zero would mean that the generator stored the matrix without loss and the
        // test did not cover a block type.
        EXPECT_GT(written.tolerance, 0.0f);
        // The matrices stay in their stored type and read back as the file holds them.
        const auto& w = model->weights();
        for (const auto* matrix : {&w.encoderLayers[0].mlp0.weight, &w.decoderLayers[0].crossAttn.key.weight,
                                   &w.tokenEmbedding, &w.conv2.weight}) {
            // The cast relies on the enumerators having the same numbers as the types in the file.
            // The convolution is expected as float16 whatever the matrix type.
            EXPECT_EQ(matrix->type(), matrix == &w.conv2.weight ? TensorType::f16 : TensorType(type));
        }
        // The allowed error is relative, so a value that reads back as zero must match exactly.
        for (std::size_t i = 0; i < loaded.size(); ++i)
            ASSERT_NEAR(loaded[i], written.readBack[i], 1e-6f * std::fabs(written.readBack[i])) << i;
        // conv1 rows of 3 cannot be blocks: they stay float16
        EXPECT_EQ(file.tensor("encoder.conv1.weight").type, 1);
    }
}
