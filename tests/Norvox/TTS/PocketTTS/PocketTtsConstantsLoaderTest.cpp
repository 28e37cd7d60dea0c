/*
 * Feeds hand-built safetensors bytes to voiceSnapshot and checks either the snapshot it returns or
 * the error it throws. The faults go from the outside in: first the length prefix and JSON header,
 * then the fields of a single tensor entry, then how the tensors fit together as layers. Most
 * fault checks go through expectFailure, which compares case and text, and for size errors the two
 * numbers as well.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include "tests/support/SafetensorsBytes.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace loader = norvox::PocketTtsConstantsLoader;
using Case = loader::LoadError::Case;
using Bytes = std::vector<std::uint8_t>;
using testsupport::SafetensorsBytes;

namespace {

// Plain copy of what a LoadError carries, so expected failures can be written as short lists; the
// numbers may be left out for cases that do not use them.
struct Failure {
    Case errorCase;
    std::string text;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
};

Failure snapshotFailure(const Bytes& bytes) {
    try {
        loader::voiceSnapshot(bytes, "alba");
    } catch (const loader::LoadError& error) {
        return {error.errorCase(), error.text(), error.expected(), error.actual()};
    }
    ADD_FAILURE() << "loaded without error";
    return {};
}

void expectFailure(const Bytes& bytes, const Failure& want) {
    const Failure got = snapshotFailure(bytes);
    EXPECT_EQ(got.errorCase, want.errorCase) << want.text;
    EXPECT_EQ(got.text, want.text);
    if (want.errorCase == Case::invalidSize) {
        EXPECT_EQ(got.expected, want.expected) << want.text;
        EXPECT_EQ(got.actual, want.actual) << want.text;
    }
}

// Writes an 8-byte little-endian length prefix followed by "{}", 10 bytes in total. The prefix is
// free to disagree with the two header bytes after it.
Bytes withHeaderLength(std::uint64_t length) {
    Bytes bytes;
    for (int index = 0; index < 8; ++index)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * index)));
    bytes.insert(bytes.end(), {'{', '}'});
    return bytes;
}

const std::string entry = R"("transformer.layers.0.self_attn/cache":)";

} // namespace

TEST(PocketTtsConstantsLoader, ReadsASixLayerVoice) {
    auto file = SafetensorsBytes::voice({0, 1, 2, 3, 4, 5}, 1);
    // Neither extra tensor is a cache with a numeric layer index, so both must be ignored and the
    // layer count stays at six.
    file.floats("transformer.layers.0.mlp", {1}, {1.0F}).floats("transformer.layers.x.self_attn/cache", {1}, {2.0F});
    const auto snapshot = loader::voiceSnapshot(file.bytes(), "alba");
    ASSERT_EQ(snapshot.layers.size(), 6u);
    EXPECT_EQ(snapshot.cacheSeqLen, 1);
    for (std::size_t layer = 0; layer < 6; ++layer) {
        ASSERT_EQ(snapshot.layers[layer].cache.size(), 2u * 16 * 64);
        // The values encode layer and index, so a mix-up of layers shows: layer 5 must give 5003
        // at index 3 and an offset of 15.
        EXPECT_EQ(snapshot.layers[layer].cache[3], float(layer * 1000 + 3));
        EXPECT_EQ(snapshot.layers[layer].offset, 10 + std::int64_t(layer));
    }
}

TEST(PocketTtsConstantsLoader, SafetensorsFramingFaults) {
    const auto eight = std::int64_t{std::numeric_limits<std::int64_t>::max()};
    expectFailure(Bytes(7, 0), {Case::invalidSize, "alba.safetensors: too small", 8, 7});
    // 2^63 is one past the largest signed 64-bit value, so this length gets an error of its own,
    // with the 10 bytes of the buffer as the actual number.
    expectFailure(
        withHeaderLength(std::uint64_t{1} << 63),
        {Case::invalidSize, "alba.safetensors: header length 9223372036854775808 exceeds Int.max", eight, 10});
    // The prefix and a 3-byte header would need 11 bytes, but the buffer has 10. The error gives
    // the buffer size and the claimed header length.
    expectFailure(withHeaderLength(3), {Case::invalidSize, "alba.safetensors: header overflow", 10, 3});
    EXPECT_EQ(snapshotFailure(SafetensorsBytes().withHeader("{oops")).errorCase, Case::malformed);
    EXPECT_TRUE(snapshotFailure(SafetensorsBytes().withHeader("{oops"))
                    .text.starts_with("alba.safetensors: header JSON parse failed: "));
    expectFailure(SafetensorsBytes().withHeader("[1]"),
                  {Case::malformed, "alba.safetensors: header is not a JSON object"});
    // Only metadata, and a member that is no object, leave no tensors at all.
    expectFailure(SafetensorsBytes().withHeader(R"({"__metadata__":{"a":"b"},"x":3})"),
                  {Case::invalidSize, "alba.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0});
}

TEST(PocketTtsConstantsLoader, SafetensorsEntryFaults) {
    const std::string name = "'transformer.layers.0.self_attn/cache'";
    struct Row {
        std::string value;
        Failure failure;
    };
    // The header is 8 + the header's length long; the data area is empty.
    const std::vector<Row> table{
        {R"({"shape":[1],"data_offsets":[0,0]})", {Case::malformed, "alba.safetensors: malformed entry " + name}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0]})",
         {Case::malformed, "alba.safetensors: malformed entry " + name}},
        {R"({"dtype":"F32","shape":["1"],"data_offsets":[0,0]})",
         {Case::malformed, "alba.safetensors: bad shape for " + name}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,"4"]})",
         {Case::malformed, "alba.safetensors: bad offsets for " + name}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})",
         {Case::invalidSize, "alba.safetensors: negative span for " + name, 8, 4}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[-4,0]})",
         {Case::invalidSize, "alba.safetensors: negative span for " + name, 0, -4}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,4]})",
         {Case::invalidSize, "alba.safetensors: tensor " + name + " overflows file", 0, 4}},
        {R"({"dtype":"F32","shape":[1],"data_offsets":[0,1e300]})",
         {Case::invalidSize, "alba.safetensors: tensor " + name + " overflows file", 0,
          std::numeric_limits<std::int64_t>::max()}},
    };
    for (const auto& row : table) {
        const std::string header = "{" + entry + row.value + "}";
        Failure want = row.failure;
        // Data offsets count from the end of the header, and these files hold no data, so the span
        // [0,4] ends at fileSize + 4. The table stores the relative number, and it is made
        // absolute here once the header's length is known.
        const auto fileSize = static_cast<std::int64_t>(8 + header.size());
        if (want.text.ends_with("overflows file")) {
            want.expected = fileSize;
            // The 1e300 offset is clamped to the largest 64-bit value, and adding the file size to
            // that would overflow.
            if (want.actual != std::numeric_limits<std::int64_t>::max()) want.actual += fileSize;
        }
        expectFailure(SafetensorsBytes().withHeader(header), want);
    }
}

TEST(PocketTtsConstantsLoader, SnapshotLayoutFaults) {
    const auto offsetOf = [](int layer) { return "transformer.layers." + std::to_string(layer) + ".self_attn/offset"; };
    // Layers 0, 1 and 3 leave a hole at 2, so the error expects 2 and reports the 3 found in its
    // place.
    expectFailure(SafetensorsBytes::voice({0, 1, 3}, 1).bytes(),
                  {Case::invalidSize, "alba.safetensors: layer indices not contiguous (gap at 2)", 2, 3});

    auto missingOffset = SafetensorsBytes::voice({0}, 1);
    // Layer 1 gets a well-formed cache of 2 x 16 x 64 = 2048 floats but no offset, so the two
    // index lists are all that disagrees.
    missingOffset.floats("transformer.layers.1.self_attn/cache", {2, 1, 1, 16, 64}, std::vector<float>(2048));
    expectFailure(
        missingOffset.bytes(),
        {Case::malformed, "alba.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"});

    SafetensorsBytes badShape;
    // The data matches the declared shape, 2 x 8 x 64 = 1024 floats, so the fault lies in the 8
    // where 16 is required.
    badShape.floats("transformer.layers.0.self_attn/cache", {2, 1, 1, 8, 64}, std::vector<float>(1024))
        .int64s(offsetOf(0), {1}, {0});
    expectFailure(badShape.bytes(), {Case::malformed, "alba.safetensors: unexpected cache shape [2, 1, 1, 8, 64]"});

    struct OffsetRow {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::size_t byteCount;
        std::string shown;
    };
    // The rows have no dimensions, then the wrong type, then 4 bytes where an I64 needs 8. In the
    // last one shape and type look right, and the wrong byte count is still reported under the
    // same text.
    for (const auto& row :
         std::vector<OffsetRow>{{"I64", {}, 8, "[], I64"}, {"I32", {1}, 8, "[1], I32"}, {"I64", {1}, 4, "[1], I64"}}) {
        SafetensorsBytes file;
        file.floats("transformer.layers.0.self_attn/cache", {2, 1, 1, 16, 64}, std::vector<float>(2048))
            .tensor(offsetOf(0), row.dtype, row.shape, Bytes(row.byteCount, 0));
        expectFailure(file.bytes(),
                      {Case::malformed, "alba.safetensors: layer 0 offset shape/dtype unexpected (" + row.shown + ")"});
    }
}
