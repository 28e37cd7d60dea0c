/*
 * Checks how token ids, latents and NaN placeholders become model inputs. The embedding test
 * builds a small table whose rows can be told apart by one value, then reads both the returned
 * rows and the captured log. The array tests copy an MLMultiArray back into a vector, or read its
 * memory directly, and compare shape and contents.
 */
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>

namespace synth = norvox::PocketTtsSynthesizer;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Eight rows; every value of row r is r.
norvox::PocketTtsConstantsBundle eightRowConstants() {
    std::vector<float> table;
    for (int row = 0; row < 8; ++row)
        table.insert(table.end(), 1024, static_cast<float>(row));
    return {std::vector<float>(32), std::move(table), norvox::SentencePieceTokenizer({}), std::nullopt};
}

// One value can stand for a whole row because eightRowConstants fills row r with r; the size check
// covers the remaining 1023.
std::vector<float> firstValues(const std::vector<std::vector<float>>& rows) {
    std::vector<float> values;
    for (const auto& row : rows) {
        EXPECT_EQ(row.size(), 1024U);
        values.push_back(row.front());
    }
    return values;
}

std::vector<float> valuesOf(const MLMultiArray& array) {
    std::vector<float> values;
    for (std::int64_t index = 0; index < array.count(); ++index)
        values.push_back(static_cast<float>(array.value(index)));
    return values;
}

} // namespace

TEST(PocketTtsInputs, EmbeddingsCopyRowsAndClampOutOfRangeIds) {
    const auto constants = eightRowConstants();
    // Has to exist before embedTokens runs, since the clamping messages are checked through it.
    testsupport::LogCapture log;
    EXPECT_TRUE(synth::embedTokens({}, constants).empty());
    // With valid ids 0 to 7, -5 clamps to 0 and 8 to 7, while 7 itself is the last legal id and
    // must pass without a message.
    const std::vector<int> ids{2, -5, 8, 7};
    EXPECT_EQ(firstValues(synth::embedTokens(ids, constants)), (std::vector<float>{2, 0, 7, 7}));
    EXPECT_TRUE(log.contains("Token ID -5 out of range [0, 8), clamping"));
    EXPECT_TRUE(log.contains("Token ID 8 out of range [0, 8), clamping"));
    EXPECT_FALSE(log.contains("Token ID 7 "));
}

TEST(PocketTtsInputs, LatentArraysHoldExactly32Values) {
    std::vector<float> latent(32);
    // Values 1 to 32 are all different, so a swapped or dropped element shows up.
    std::iota(latent.begin(), latent.end(), 1.0F);
    const auto sequence = synth::createSequenceFromLatent(latent);
    EXPECT_EQ(sequence->shape(), (MLMultiArray::Shape{1, 1, 32}));
    EXPECT_EQ(sequence->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(valuesOf(*sequence), latent);
    const auto bos = synth::createBosEmbedding(latent);
    EXPECT_EQ(bos->shape(), (MLMultiArray::Shape{32}));
    EXPECT_EQ(valuesOf(*bos), latent);

    // Empty, one short and one over: a wrong size throws instead of being padded or cut.
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
        const std::vector<float> wrong(size);
        EXPECT_THROW(synth::createSequenceFromLatent(wrong), norvox::PocketTTSError) << size;
        EXPECT_THROW(synth::createBosEmbedding(wrong), norvox::PocketTTSError) << size;
    }
}

TEST(PocketTtsInputs, NaNSequenceHoldsQuietNaNBits) {
    const auto sequence = synth::createNaNSequence();
    EXPECT_EQ(sequence->shape(), (MLMultiArray::Shape{1, 1, 32}));
    // Compared as bits because NaN never equals itself, so an ordinary float comparison would fail
    // even on the right value.
    const auto* values = static_cast<const float*>(sequence->dataPointer());
    for (int index = 0; index < 32; ++index)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(values[index]), 0x7FC00000U);
}
