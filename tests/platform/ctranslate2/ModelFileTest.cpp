/*
 * Tests the reading of CTranslate2 model files, from raw bytes up to a loaded Transformer. A tiny
 * model built in memory is the known answer: its records are parsed back, or read from disk, and
 * compared with what was written. The failure cases change either its records, its finished bytes
 * or a neighbouring file, then load the whole folder and look at the error text. Variables are
 * found by name, and an alias has to lead to the stored bytes of its target. Flags from older
 * converter forms have to leave translations unchanged.
 */
#include "platform/ctranslate2/ModelFile.hpp"

#include "platform/core/Files.hpp"
#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"
#include "tests/platform/ctranslate2/TinyRuntime.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyTranslationModel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

namespace {

using namespace platform::ctranslate2;
using testsupport::TinyTranslationModel;

ModelFile parse(const std::vector<std::uint8_t>& bytes) {
    return ModelFile::parse(std::as_bytes(std::span(bytes)), "model.bin");
}

// Gives the value's bytes in the host's own order, with T deciding the width: encoded(1.5f) is
// four bytes. Callers spell out the type because a bare 3 would be an int and give four bytes, too
// many for an int8 or int16 record.
template <class T> std::vector<std::uint8_t> encoded(T value) {
    const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    return {bytes.begin(), bytes.end()};
}

// Overwrites sizeof(T) bytes in place without checking the offset, so offset + sizeof(T) must lie
// within the vector. memcpy is used because an offset such as 22 need not be aligned for T. The
// header edits name T explicitly: a plain int patched over the two-byte length would also
// overwrite the first two letters of the spec name.
template <class T> void patch(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Header: version (4 bytes), the spec name's length (2) and 16 bytes, revision (4), then the count.
constexpr std::size_t lengthOffset = 4, revisionOffset = 22, countOffset = 26;

TEST(ModelFile, TheConvertersLayoutReadsBackWithItsAliases) {
    const TinyTranslationModel file;
    const auto model = parse(file.bytes());
    EXPECT_EQ(model.revision(), 7u);
    // 66 records, 3 aliases and the 2 scales that follow the aliased int8 embedding.
    EXPECT_EQ(model.variables().size(), 71u);
    const auto* embedding = model.find("decoder/embeddings/weight");
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->type, DataType::int8);
    EXPECT_EQ(embedding->shape, (std::vector<std::size_t>{12, 8}));
    for (const char* alias : {"decoder/projection/weight", "encoder/embeddings_0/weight"}) {
        SCOPED_TRACE(alias);
        ASSERT_NE(model.find(alias), nullptr);
        EXPECT_EQ(model.find(alias)->bytes, embedding->bytes) << "an alias shares the bytes";
        // The file aliases the weight only, so the reader has to add the matching _scale name
        // itself. Without it, an int8 weight reached through its alias would have no row scales.
        EXPECT_EQ(model.find(std::string(alias) + "_scale")->bytes,
                  model.find("decoder/embeddings/weight_scale")->bytes);
    }
    EXPECT_EQ(model.find("encoder/position_encodings/encodings")->bytes,
              model.find("decoder/position_encodings/encodings")->bytes);
    // Unaligned payloads come back exactly: the last record's floats and an int8 row.
    const auto beta = model.find("encoder/layer_norm/beta")->toFloat();
    const auto& expected = file.values("encoder/layer_norm/beta");
    // Widening a float to double loses nothing, so this equality is exact and needs no tolerance.
    EXPECT_EQ(std::vector<double>(beta.begin(), beta.end()), expected);
    const auto* q = model.find("decoder/layer_0/ffn/linear_1/weight");
    EXPECT_EQ(std::vector<std::int8_t>(q->data<std::int8_t>(), q->data<std::int8_t>() + q->elementCount()),
              file.quantized("decoder/layer_0/ffn/linear_1/weight")->values);

    // The loaded model holds every stored record once, whatever aliases it.
    testsupport::TempDir dir;
    file.writeFolder(dir.path());
    // Aliases are not in file.records, so this sum counts a shared payload once. The 12 by 8 int8
    // embedding adds 96 bytes; a loader that copied it for its two aliases would report 192 bytes
    // more.
    std::size_t stored = 0;
    for (const auto& record : file.records)
        stored += record.payload.size();
    EXPECT_EQ(TransformerModel::load(dir.path())->storedBytes(), stored);
}

// Read from disk, payloads are copied part by part while the pages read are let go: a payload
// of several parts and the records around it come back byte for byte.
TEST(ModelFile, AFileReadFromDiskHoldsEveryPayloadAsWritten) {
    TinyTranslationModel file;
    // 20 MiB plus 3 bytes is 20971523, an odd number, so copying in parts of an even size leaves a
    // shorter last part to handle.
    const std::size_t large = (std::size_t{20} << 20) + 3;
    std::vector<std::uint8_t> pattern(large);
    // The values repeat every 251 bytes, as 7 and 251 share no factor. Because 251 is an odd
    // prime, skipping or repeating one part of a power-of-two size breaks the pattern and shows;
    // with a period of 256 it could go unnoticed.
    for (std::size_t i = 0; i < large; ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 7 % 251);
    // After the first ten records the large payload has small ones on both sides, so losing the
    // position during its copy would spoil the records that follow. Type 1 is int8, one byte per
    // element, which makes the single dimension equal to the byte count.
    file.records.insert(file.records.begin() + 10,
                        {"decoder/large", {static_cast<std::uint32_t>(large)}, 1, pattern, {}});
    testsupport::TempDir dir;
    TinyTranslationModel::writeBytes(dir.path() / "model.bin", file.bytes());
    // ModelFile::read stops at the file's layout. TransformerModel::load would not do here,
    // because it refuses variables outside the Transformer and "decoder/large" is one.
    const auto model = ModelFile::read(dir.path() / "model.bin");
    for (const auto& record : file.records) {
        SCOPED_TRACE(record.name);
        const auto* variable = model.find(record.name);
        ASSERT_NE(variable, nullptr);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(variable->bytes->data());
        // With both end iterators given, std::equal also requires equal lengths, so a payload that
        // came back short or long fails too.
        EXPECT_TRUE(std::equal(record.payload.begin(), record.payload.end(), bytes, bytes + variable->bytes->size()));
    }
}

TEST(ModelFile, ScalarsOfEveryTypeDecodeAndAnAliasWithoutATargetIsIgnored) {
    struct Case {
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
        double value;
    };
    // The first column is the file's type code: 0 to 5 are float32, int8, int16, int32, float16
    // and bfloat16. Half 0x3800 has the exponent bits 14, less the bias of 15, so it is 2^-1 =
    // 0.5; read as bfloat16 it would be 2^-15. A bfloat16 is the upper half of a float32, so
    // 0x4000 stands for 0x40000000, which is 2.0.
    const Case cases[] = {
        {0, encoded(1.5f), 1.5},
        {1, encoded(std::int8_t{-3}), -3},
        {2, encoded(std::int16_t{-300}), -300},
        {3, encoded(std::int32_t{70000}), 70000},
        {4, encoded(std::uint16_t{0x3800}), 0.5}, // half 0.5
        {5, encoded(std::uint16_t{0x4000}), 2.0}, // bfloat16 2.0
    };
    TinyTranslationModel file;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        file.records.push_back({"scalar_" + std::to_string(i), {}, cases[i].type, cases[i].payload, {}});
    // No record bears either name, so the alias cannot be resolved. Parsing must still succeed,
    // and find must return null for it.
    file.aliases.push_back({"nothing", "nowhere"});
    const auto model = parse(file.bytes());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto* scalar = model.find("scalar_" + std::to_string(i));
        ASSERT_NE(scalar, nullptr);
        EXPECT_TRUE(scalar->isScalar());
        EXPECT_EQ(scalar->scalarValue(), cases[i].value);
    }
    EXPECT_EQ(model.find("nothing"), nullptr);
}

// A kit folder whose model is the tiny one, changed by `edit` before it is written.
void writeKit(const std::filesystem::path& folder, const std::function<void(TinyTranslationModel&)>& edit,
              testsupport::TinyTranslationConfig config = {}) {
    TinyTranslationModel file(std::move(config));
    // An empty edit leaves the model valid, which the cases that spoil only the vocabulary or the
    // config rely on. Calling an empty std::function would throw std::bad_function_call.
    if (edit) edit(file);
    file.writeFolder(folder);
}

testsupport::TinyTranslationConfig withForm(testsupport::ConverterForm form) {
    testsupport::TinyTranslationConfig config;
    config.form = form;
    return config;
}

// A kit folder whose model.bin bytes are changed by `edit`.
void writeBytes(const std::filesystem::path& folder, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    // The intact folder is written first, so the vocabulary and config stay valid and only
    // model.bin is replaced. Editing finished bytes allows faults that a list of records cannot
    // express, such as a cut file or a wrong count. The default config keeps the offsets into the
    // file fixed.
    const TinyTranslationModel file;
    file.writeFolder(folder);
    auto bytes = file.bytes();
    edit(bytes);
    TinyTranslationModel::writeBytes(folder / "model.bin", bytes);
}

// The record must exist, as the lookup is used unchecked, and it must be of a one-byte type, since
// one byte is written and the type code stays as it was. A flag that belongs to an older converter
// form needs a model made with withForm.
void setScalar(TinyTranslationModel& file, const std::string& name, std::int8_t value) {
    file.record(name)->payload = encoded(value);
}

// The flags earlier converters added change nothing: the same weights give the same hypotheses
// and scores in every form, greedy and with beams.
TEST(ModelFile, EveryConvertersFormTranslatesAsTheCurrentForm) {
    const std::vector<std::vector<std::string>> sources{{"__en__", "\u2581a", "\u2581b", "\u2581c", "</s>"},
                                                        {"__en__", "\u2581d", "</s>"},
                                                        {"__de__", "\u2581c", "\u2581a", "\u2581a", "</s>"}};
    // Writes and loads the same seeded model in the given form and gathers the results of both
    // beam sizes in one list, greedy first. Only config.form differs between calls, so the lists
    // of two forms can be compared index by index.
    const auto translate = [&](testsupport::ConverterForm form) {
        auto config = lively(6);
        config.form = form;
        testsupport::TempDir dir;
        TinyTranslationModel(config).writeFolder(dir.path());
        RuntimeTranslatorEngine engine(TransformerModel::load(dir.path()), 1);
        std::vector<TranslationResult> results;
        for (std::size_t beam : {1u, 4u}) {
            TranslationOptions options;
            options.beam_size = beam;
            options.return_scores = true;
            const std::vector<std::vector<std::string>> prefixes(sources.size(), {"__de__"});
            for (const auto& r : engine.translate_batch(sources, prefixes, options, 0, BatchType::examples))
                results.push_back(r);
        }
        return results;
    };
    const auto current = translate(testsupport::ConverterForm::current);
    for (const auto form :
         {testsupport::ConverterForm::decoderMultiQueryFlag, testsupport::ConverterForm::perLayerMultiQuery}) {
        SCOPED_TRACE(static_cast<int>(form));
        const auto results = translate(form);
        ASSERT_EQ(results.size(), current.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].hypotheses, current[i].hypotheses) << i;
            // The scores are compared without a tolerance: the flags may not alter the arithmetic
            // at all, so even a difference in the last bit is a failure.
            EXPECT_EQ(results[i].scores, current[i].scores) << i;
        }
    }
}

// The cases go from the header through the records to what the Transformer needs and the folder's
// other files. Loading stops at the first fault it meets, so an edit must not cause a second one
// that an earlier check would report with another message. This is why shapes, payloads and scales
// are often changed together.
TEST(ModelFile, BadFilesFailWithAClearMessage) {
    using Folder = const std::filesystem::path&;
    using Bytes = std::vector<std::uint8_t>&;
    // The size without aliases, where the last four bytes are the alias count. Records come before
    // aliases, so bareSize - 4 is also the count's offset in the full file. The last record starts
    // 37 bytes before that: keeping 5 of its bytes leaves the name's length and three letters,
    // while cutting 3 bytes before the count leaves one byte of the four-byte payload.
    const auto bareSize = [] {
        TinyTranslationModel file;
        file.aliases.clear();
        return file.bytes().size();
    }();
    struct Case {
        const char* name;
        std::function<void(Folder)> make;
        std::string message;
    };
    const Case cases[] = {
        // The header.
        {"a newer binary version", [](Folder f) { writeBytes(f, [](Bytes b) { patch<std::uint32_t>(b, 0, 7); }); },
         "model.bin: binary version 7 is not the version this runtime reads (6)"},
        {"a newer spec revision",
         [](Folder f) { writeBytes(f, [](Bytes b) { patch<std::uint32_t>(b, revisionOffset, 8); }); },
         "spec revision 8 is not one this runtime reads (1 to 7)"},
        {"another spec", [](Folder f) { writeKit(f, [](TinyTranslationModel& m) { m.specName = "WhisperSpec"; }); },
         "the model is a \"WhisperSpec\", not a \"TransformerSpec\""},
        {"a string of length 0",
         [](Folder f) { writeBytes(f, [](Bytes b) { patch<std::uint16_t>(b, lengthOffset, 0); }); },
         "a string of length 0 in the header"},
        {"a string without its NUL", [](Folder f) { writeBytes(f, [](Bytes b) { b[21] = 'x'; }); },
         "a string in the header does not end with a NUL"},
        {"an empty file", [](Folder f) { writeBytes(f, [](Bytes b) { b.clear(); }); },
         "the file ends inside the header"},
        {"a file cut inside the header", [](Folder f) { writeBytes(f, [](Bytes b) { b.resize(12); }); },
         "the file ends inside the header"},
        // The records.
        {"a huge variable count",
         [](Folder f) { writeBytes(f, [](Bytes b) { patch<std::uint32_t>(b, countOffset, 0xFFFFFFFFu); }); },
         "the file lists 4294967295 variables, more than the"},
        // The last record, "encoder/scale_embeddings" (a float32 scalar), takes 2 + 25 + 1 + 1 + 4 + 4
        // bytes before the alias count.
        {"a file cut inside a name",
         [bareSize](Folder f) { writeBytes(f, [bareSize](Bytes b) { b.resize(bareSize - 4 - 37 + 5); }); },
         "the file ends inside a variable name"},
        {"a byte count that is not shape times item size",
         [](Folder f) {
             // The byte count written follows the payload's size unless byteCount is set, so one
             // extra byte makes it 33 while the shape still asks for 8 * 4 = 32.
             writeKit(f, [](TinyTranslationModel& m) { m.record("decoder/layer_norm/beta")->payload.push_back(0); });
         },
         "variable 'decoder/layer_norm/beta' has an invalid payload size: 33 bytes for float32 [8] (32 bytes)"},
        {"an unknown type code",
         [](Folder f) { writeKit(f, [](TinyTranslationModel& m) { m.record("decoder/layer_norm/beta")->type = 9; }); },
         "variable 'decoder/layer_norm/beta' has an unknown type code 9"},
        {"a rank above 4",
         [](Folder f) {
             // The product of the dimensions is still 8, which matches the 32 bytes of payload, so
             // the rank alone is wrong.
             writeKit(f, [](TinyTranslationModel& m) { m.record("decoder/layer_norm/beta")->shape = {1, 1, 1, 1, 8}; });
         },
         "variable 'decoder/layer_norm/beta' has rank 5 (at most 4)"},
        {"a shape of more than 2^32 elements",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // Two of these dimensions give exactly 2^32 elements and the third takes the
                 // product to 2^48. In 32-bit arithmetic it would wrap to 0 and look small.
                 m.record("decoder/layer_norm/beta")->shape = {65536, 65536, 65536};
             });
         },
         "variable 'decoder/layer_norm/beta' has a shape of more than 2^32 elements"},
        {"a 4 GB payload that is not there",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // A billion float32 elements stay below 2^32 and take 4000000000 bytes, which
                 // still fits the 32-bit count. Shape and count agree, so the fault left to find
                 // is that the file holds far fewer bytes than it claims.
                 auto* r = m.record("decoder/layer_norm/beta");
                 r->shape = {1000000000};
                 r->byteCount = 4000000000u;
             });
         },
         "the file ends inside the payload of variable 'decoder/layer_norm/beta'"},
        {"a file cut inside the last payload",
         [bareSize](Folder f) { writeBytes(f, [bareSize](Bytes b) { b.resize(bareSize - 4 - 3); }); },
         "the file ends inside the payload of variable 'encoder/scale_embeddings'"},
        {"a huge alias count",
         [bareSize](Folder f) {
             writeBytes(f, [bareSize](Bytes b) { patch<std::uint32_t>(b, bareSize - 4, 1u << 30); });
         },
         "the file lists 1073741824 aliases"},
        // What the model needs.
        {"a missing variable",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // The record is removed whole, so the file remains well formed and the fault
                 // shows only when the Transformer asks for the name.
                 std::erase_if(m.records, [](const auto& r) { return r.name == "decoder/layer_0/ffn/linear_1/bias"; });
             });
         },
         "the variable 'decoder/layer_0/ffn/linear_1/bias' is missing"},
        {"a wrong shape",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 auto* r = m.record("encoder/layer_0/self_attention/linear_0/bias");
                 // The payload shrinks with the shape, 16 * 4 = 64 bytes, so the size check passes
                 // and the model's own expectation decides: 24 is queries, keys and values of
                 // width 8 each.
                 r->shape = {16};
                 r->payload.resize(64);
             });
         },
         "the variable 'encoder/layer_0/self_attention/linear_0/bias' has shape [16], expected [24]"},
        {"an int8 weight without its scales",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 std::erase_if(m.records,
                               [](const auto& r) { return r.name == "encoder/layer_0/ffn/linear_0/weight_scale"; });
             });
         },
         "the variable 'encoder/layer_0/ffn/linear_0/weight' is int8 without its _scale variable"},
        {"a row scale of 0",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // Byte 12 is the float of row 3, as 3 * 4 = 12. The f suffix matters: a double
                 // would write eight bytes and clear row 4 as well.
                 patch(m.record("encoder/layer_0/ffn/linear_0/weight_scale")->payload, 12, 0.0f);
             });
         },
         "'encoder/layer_0/ffn/linear_0/weight' has scale 0.000000 for row 3, not a finite number above 0"},
        {"a bias that is not finite",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 patch(m.record("decoder/layer_0/attention/linear_2/bias")->payload, 0, std::nanf(""));
             });
         },
         "the variable 'decoder/layer_0/attention/linear_2/bias' holds a value that is not finite"},
        {"a weight in bfloat16",
         [](Folder f) {
             // Weight type 4 is float16, which takes two bytes per element as bfloat16 does.
             // Changing the code to 5 therefore keeps the payload size right, and the refusal
             // comes from the type; an int8 weight would fail the size check instead.
             testsupport::TinyTranslationConfig config;
             config.weightType = 4;
             writeKit(
                 f, [](TinyTranslationModel& m) { m.record("decoder/layer_0/ffn/linear_0/weight")->type = 5; }, config);
         },
         "the variable 'decoder/layer_0/ffn/linear_0/weight' is stored as bfloat16; weights must be float32, float16 "
         "or int8"},
        {"a variable the model does not use",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // The record itself is valid, 12 float32 values in 48 bytes, so it is refused for
                 // its name alone.
                 m.records.push_back({"decoder/projection/bias", {12}, 0, std::vector<std::uint8_t>(48), {}});
             });
         },
         "the variable 'decoder/projection/bias' is not part of the Transformer this runtime runs"},
        {"a GELU activation",
         [](Folder f) { writeKit(f, [](TinyTranslationModel& m) { setScalar(m, "encoder/activation", 3); }); },
         "'encoder/activation' is 3; this runtime runs ReLU (0) only"},
        {"a post-norm decoder",
         [](Folder f) { writeKit(f, [](TinyTranslationModel& m) { setScalar(m, "decoder/pre_norm", 0); }); },
         "'decoder/pre_norm' is off; this runtime runs pre-norm Transformers only"},
        {"heads that do not divide the width",
         [](Folder f) {
             // The number of heads is an int16 record, so its payload is set here directly;
             // setScalar would write one byte where two are needed.
             writeKit(
                 f, [](TinyTranslationModel& m) { m.record("encoder/num_heads")->payload = encoded(std::int16_t{3}); });
         },
         "'encoder/num_heads' is 3, which does not divide the width 8"},
        {"ALiBi", [](Folder f) { writeKit(f, [](TinyTranslationModel& m) { setScalar(m, "decoder/alibi", 1); }); },
         "'decoder/alibi' is on; this runtime does not run it"},
        // Multi-query flags: accepted only where they leave the computation as it is.
        {"the encoder's multi-query flag on",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) { setScalar(m, "encoder/multi_query_attention", 1); });
         },
         "'encoder/multi_query_attention' is on; this runtime does not run it"},
        {"a decoder multi-query flag that is no flag",
         [](Folder f) {
             // The form is chosen so that the decoder-wide flag exists to be changed. Its value 1
             // is accepted while the weights keep their full shape, so 2 is used to show that
             // other values are not read as "on".
             writeKit(
                 f, [](TinyTranslationModel& m) { setScalar(m, "decoder/multi_query_attention", 2); },
                 withForm(testsupport::ConverterForm::decoderMultiQueryFlag));
         },
         "'decoder/multi_query_attention' is 2, not a flag (0 or 1)"},
        {"a decoder multi-query flag with keys and values of one head",
         [](Folder f) {
             // Width 8 with heads of 4: queries, then one key head and one value head.
             writeKit(
                 f,
                 [](TinyTranslationModel& m) {
                     // The flag is left at the 1 this form writes; the shape is what makes it
                     // count. With 8 query rows and 4 each for one key and one value head there
                     // are 16 rows instead of 24. Weight (16 * 8 = 128 bytes), scales and bias (16
                     // * 4 = 64 bytes each) shrink together, so their size checks still pass.
                     const std::string scope = "decoder/layer_0/self_attention/linear_0/";
                     m.record(scope + "weight")->shape = {16, 8};
                     m.record(scope + "weight")->payload.resize(128);
                     m.record(scope + "weight_scale")->shape = {16};
                     m.record(scope + "weight_scale")->payload.resize(64);
                     m.record(scope + "bias")->shape = {16};
                     m.record(scope + "bias")->payload.resize(64);
                 },
                 withForm(testsupport::ConverterForm::decoderMultiQueryFlag));
         },
         "'decoder/multi_query_attention' is 1 and 'decoder/layer_0/self_attention/linear_0/weight' has shape [16, "
         "8]: keys and values shared by all heads"},
        {"a layer's multi-query flag on",
         [](Folder f) {
             // Unlike the decoder-wide flag, a layer's own flag is refused as soon as it is 1,
             // although the weight shapes here are unchanged.
             writeKit(
                 f, [](TinyTranslationModel& m) { setScalar(m, "decoder/layer_0/attention/multi_query", 1); },
                 withForm(testsupport::ConverterForm::perLayerMultiQuery));
         },
         "'decoder/layer_0/attention/multi_query' is 1; this runtime runs multi-head attention only"},
        {"a multi-query flag outside an attention layer",
         [](Folder f) {
             writeKit(f, [](TinyTranslationModel& m) {
                 // The flag is 0 and so asks for nothing, yet it is refused: such a flag is
                 // accepted by its place in an attention layer, not by the end of its name.
                 m.records.push_back({"decoder/layer_0/ffn/multi_query", {}, 1, encoded(std::int8_t{0}), {}});
             });
         },
         "the variable 'decoder/layer_0/ffn/multi_query' is not part of the Transformer this runtime runs"},
        // The other files of the folder.
        {"no model.bin",
         [](Folder f) {
             // The edit does nothing; this call serves to write a complete folder, from which only
             // model.bin is then taken away.
             writeBytes(f, [](Bytes) {});
             std::filesystem::remove(f / "model.bin");
         },
         "model.bin: cannot be read:"},
        {"a vocabulary one token short",
         [](Folder f) {
             // The valid folder has to be written first, or writing it would put the good
             // vocabulary back over the spoiled one. The same order holds for the cases below.
             writeKit(f, nullptr);
             platform::files::writeAtomically(f / "shared_vocabulary.json",
                                              std::string_view(R"(["<s>", "<pad>", "</s>", "<unk>", "a", "b", "c", "d",
                                                                  "__en__", "__de__", "madeupword0"])"));
         },
         "shared_vocabulary.json: holds 11 tokens, but the model's embeddings have 12 rows"},
        {"a vocabulary that is not a list",
         [](Folder f) {
             writeKit(f, nullptr);
             // This is valid JSON, so the fault is that it is an object where a list is needed.
             platform::files::writeAtomically(f / "shared_vocabulary.json", std::string_view("{\"a\": 1}"));
         },
         "shared_vocabulary.json: does not hold a JSON array of tokens"},
        {"a config that is not JSON",
         [](Folder f) {
             writeKit(f, nullptr);
             platform::files::writeAtomically(f / "config.json", std::string_view("{\"bos_token\": "));
         },
         "config.json: is not valid JSON"},
        {"an epsilon out of range",
         [](Folder f) {
             writeKit(f, nullptr);
             // The value is a JSON number and the syntax is right, so only the range check can
             // refuse it.
             platform::files::writeAtomically(f / "config.json", std::string_view("{\"layer_norm_epsilon\": 2}"));
         },
         "config.json: \"layer_norm_epsilon\" must be a number between 0 and 1"},
        {"an end token the vocabulary lacks",
         [](Folder f) {
             writeKit(f, nullptr);
             // Each file is valid alone; the fault appears when the config's token is looked up in
             // the vocabulary, and so the message begins with the vocabulary's name.
             platform::files::writeAtomically(f / "config.json", std::string_view("{\"eos_token\": \"</eos>\"}"));
         },
         "shared_vocabulary.json: lacks the eos_token \"</eos>\" of config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a file spoiled by one case from reaching the next.
        testsupport::TempDir dir;
        c.make(dir.path());
        try {
            TransformerModel::load(dir.path());
            // Reached only when load returns normally. Without it a fault that went unnoticed
            // would pass the test; as it does not throw, the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            // Only a part of the text is matched, because the message starts with the temporary
            // folder's path, which the next check covers. An exception of another type is not
            // caught here and fails the test.
            EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
            EXPECT_THAT(error.what(), testing::StartsWith(dir.path().string() + "/")) << "the message names the file";
        }
    }
}

} // namespace
