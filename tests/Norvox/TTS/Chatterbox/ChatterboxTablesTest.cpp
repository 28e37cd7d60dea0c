/*
 * Checks how tensor files are parsed and how the synthesizer's tables and voice are loaded and
 * matched. Files are built in memory byte by byte, so a length, an offset or a shape can be made
 * to disagree with the data. The header is checked when a file is opened, while type, size and
 * shape are checked when a tensor is read; the voice's dimensions are checked later still, in a
 * separate validate call. The tests compare whole error texts, so they also fix which check
 * reports first.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/SafetensorsFile.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/SafetensorsBytes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using norvox::ChatterboxError;
using norvox::ChatterboxTables;
using norvox::SafetensorsFile;
using testsupport::failureOf;
using testsupport::SafetensorsBytes;

namespace {

// The length prefix is written as given and is not compared with the text after it, which lets a
// test claim a header longer than the file.
std::vector<std::uint8_t> withLength(std::uint64_t length, std::string rest) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + rest.size());
    // The lowest byte goes first: a length of 258 is written as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

std::string openFailure(std::vector<std::uint8_t> bytes) {
    return failureOf<ChatterboxError>([&] { SafetensorsFile(std::move(bytes), "t.safetensors"); });
}

// A file whose header is `header` over eight data bytes.
std::vector<std::uint8_t> headerFile(const std::string& header) {
    // The eight bytes of data make offsets up to 8 valid, enough for two F32 values.
    return withLength(header.size(), header + std::string(8, '\0'));
}

} // namespace

TEST(SafetensorsFile, RefusesDamagedHeaders) {
    const std::string prefix = "Chatterbox asset is malformed: t.safetensors";
    // Seven bytes cannot even hold the eight-byte length.
    EXPECT_EQ(openFailure(std::vector<std::uint8_t>(7, 0)), prefix + ": truncated header");
    EXPECT_ANY_THROW(SafetensorsFile(withLength(0, ""), "t")); // the JSON parser's own error
    // 2 to the power of 63 does not fit a signed 64-bit number, so the length must be refused and
    // not wrapped to a negative one.
    EXPECT_EQ(openFailure(withLength(std::uint64_t{1} << 63, "{}")), prefix + ": bad JSON header");
    EXPECT_EQ(openFailure(withLength(3, "{}")), prefix + ": bad JSON header");
    // The length is right and the JSON is valid, but the top level must be an object and not an
    // array.
    EXPECT_EQ(openFailure(withLength(2, "[]")), prefix + ": bad JSON header");

    struct Case {
        const char* entry;
        bool sound;
    };
    // One sound entry, then one fault at a time: three offsets, an end past the eight bytes, a
    // start after the end, a negative and a fractional dimension, a type that is no string, a
    // missing type, and an entry that is no object.
    for (const auto& c : {
             Case{R"("a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]})", true},
             Case{R"("a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4, 8]})", false},
             Case{R"("a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 9]})", false},
             Case{R"("a": {"dtype": "F32", "shape": [2], "data_offsets": [6, 4]})", false},
             Case{R"("a": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 8]})", false},
             Case{R"("a": {"dtype": "F32", "shape": [2.5], "data_offsets": [0, 8]})", false},
             Case{R"("a": {"dtype": 7, "shape": [2], "data_offsets": [0, 8]})", false},
             Case{R"("a": {"shape": [2], "data_offsets": [0, 8]})", false},
             Case{R"("a": [1])", false},
         }) {
        // The metadata key is not a tensor, so the outcome must be the same whether it holds a
        // number, holds an object or is absent.
        for (const char* metadata : {R"("__metadata__": 5, )", R"("__metadata__": {"x": "y"}, )", ""}) {
            const auto header = "{" + std::string(metadata) + c.entry + "}";
            if (c.sound) {
                EXPECT_EQ(SafetensorsFile(headerFile(header), "t").entry("a").end, 8) << header;
            } else {
                EXPECT_EQ(openFailure(headerFile(header)), prefix + ": entry a") << header;
            }
        }
    }
}

TEST(SafetensorsFile, ReadsTablesFromShapesAndValuesFromByteLengths) {
    // Some tensors disagree with their own shape on purpose, and the file still opens: "tokens"
    // has four values for a shape of 3, "short" three for 2 x 2, and "odd" seven bytes of a
    // two-byte type.
    const SafetensorsFile file(SafetensorsBytes()
                                   .floats("scalar", {}, {7})
                                   .halves("row", {5}, {1, 2, 3, 4, 0.5f})
                                   .floats("matrix", {1, 2, 3}, {1, 2, 3, 4, 5, 6})
                                   .int32s("tokens", {3}, {1, -2, 3, 4})
                                   .tensor("odd", "F16", {3}, std::vector<std::uint8_t>(7))
                                   .tensor("brain", "BF16", {2}, std::vector<std::uint8_t>(4))
                                   .floats("short", {2, 2}, {1, 2, 3})
                                   .bytes(),
                               "t");
    // An empty shape stands for a single value and becomes a 1 x 1 table; a single dimension
    // becomes one row.
    const auto scalar = file.table("scalar");
    EXPECT_EQ(std::tie(scalar.rows, scalar.cols), std::tuple(1, 1));
    const auto row = file.table("row");
    EXPECT_EQ(std::tie(row.rows, row.cols), std::tuple(1, 5));
    EXPECT_EQ(row.values, (std::vector<float>{1, 2, 3, 4, 0.5f}));
    // The leading dimension of 1 disappears into the rows, giving 2 x 3, so row 1 starts at the
    // fourth value.
    const auto matrix = file.table("matrix");
    EXPECT_EQ(std::tie(matrix.rows, matrix.cols), std::tuple(2, 3));
    EXPECT_EQ(matrix.row(1)[0], 4);
    // All four values come back although the shape says 3, because the count is 16 bytes / 4.
    EXPECT_EQ(file.int32Values("tokens"), (std::vector<std::int32_t>{1, -2, 3, 4}));

    const std::string malformed = "Chatterbox asset is malformed: ";
    EXPECT_EQ(failureOf<ChatterboxError>([&] { file.floatValues("odd"); }),
              malformed + "tensor 'odd': 7 bytes not 2-aligned");
    // Four bytes are a valid size for two values here, so the type alone causes the refusal.
    EXPECT_EQ(failureOf<ChatterboxError>([&] { file.floatValues("brain"); }),
              malformed + "tensor 'brain': unsupported dtype BF16");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { file.int32Values("row"); }),
              malformed + "tensor 'row': expected I32, got F16");
    // The shape asks for 2 * 2 = 4 values and the data holds 3; table() compares the two, unlike
    // the plain value readers.
    EXPECT_EQ(failureOf<ChatterboxError>([&] { file.table("short"); }),
              malformed + "tensor 'short' shape/data mismatch");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { file.table("gone"); }), malformed + "missing tensor 'gone'");

    // 2^32 * 2^32 is 2^64, which would wrap to 0 in 64 bits, so the product needs an overflow
    // check. The offsets themselves are valid, and the file opens.
    const SafetensorsFile huge(
        headerFile(R"({"h": {"dtype": "F32", "shape": [4294967296, 4294967296, 2], "data_offsets": [0, 8]}})"), "t");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { huge.table("h"); }), malformed + "tensor 'h': shape overflow");
}

TEST(ChatterboxTables, LoadsTheMultilingualSetAndChecksTablesBeforeTheVoice) {
    testsupport::TempDir dir;
    const auto tablesFile = dir.path() / "tables.safetensors";
    platform::files::writeAtomically(tablesFile,
                                     std::as_bytes(std::span(testsupport::chatterbox::multilingualTables())));
    const auto tables = ChatterboxTables::load(platform::files::FileSystem::standard(), tablesFile);
    EXPECT_EQ(std::tie(tables.textEmb.rows, tables.speechEmb.rows, tables.textPos.rows, tables.speechPos.rows),
              std::tuple(2454, 8194, 256, 1024));
    // Row 7, column 3 is compared with the fixture's formula, which would expose swapped rows and
    // columns.
    EXPECT_EQ(tables.speechEmb.row(7)[3], testsupport::chatterbox::tableValue(7, 3));

    // Each call overwrites the same file and reads it back, so the returned voice must hold its
    // own values and not depend on the file.
    const auto voiceOf = [&](testsupport::chatterbox::VoiceShape shape) {
        const auto file = dir.path() / "voice.safetensors";
        const auto bytes = testsupport::chatterbox::voiceBytes(shape);
        platform::files::writeAtomically(file, std::as_bytes(std::span(bytes)));
        return ChatterboxTables::loadVoice(platform::files::FileSystem::standard(), file);
    };
    const auto voice = voiceOf({});
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.promptTokens, (std::vector<std::int32_t>{100, 101, 102}));
    EXPECT_EQ(voice.promptFeat.rows, 6);
    EXPECT_EQ(voice.embedding.size(), 192u);
    // A matching pair must pass without an exception; there is no result to compare.
    ChatterboxTables::validate(tables, voice);

    const std::string voiceMismatch = "Chatterbox asset is malformed: voice dimensions mismatch";
    // Each shape breaks one rule: 7 feature rows are not twice the 3 prompt tokens, 501 tokens
    // exceed the flow's 500, the width differs from the tables', and the embedding is one short of
    // 192.
    for (const auto& shape :
         {testsupport::chatterbox::VoiceShape{.promptFeatRows = 7},
          testsupport::chatterbox::VoiceShape{.promptTokens = 501}, testsupport::chatterbox::VoiceShape{.width = 768},
          testsupport::chatterbox::VoiceShape{.embedding = 191}}) {
        // Loading happens outside the failure check, so a voice with wrong dimensions must load
        // normally and be refused by validate alone.
        const auto bad = voiceOf(shape);
        EXPECT_EQ(failureOf<ChatterboxError>([&] { ChatterboxTables::validate(tables, bad); }), voiceMismatch);
    }
    // Changing the row count in a copy is enough, with the values left as they are. Tables and
    // voice are both wrong in the next check, and the error must name the tables.
    auto narrow = tables;
    narrow.textPos.rows = 255;
    EXPECT_EQ(failureOf<ChatterboxError>([&] { ChatterboxTables::validate(narrow, voiceOf({.promptFeatRows = 7})); }),
              "Chatterbox asset is malformed: tables dimensions mismatch");
}
