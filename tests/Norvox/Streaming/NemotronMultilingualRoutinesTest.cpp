/*
 * Tests the manager's static array and parsing routines without loading a model. The mel routines
 * form a loop: extractMelCachePure keeps the last frames of a chunk and prependMelCachePure puts
 * them in front of the next one. The step routines cut one time step out of an encoder or decoder
 * output. Inputs are numbered so that each value tells its row and column, and the same values are
 * repeated in another memory layout and in half precision to show that strides and element types
 * are respected. The last tests cover the gate settings, which are kept for the whole process
 * until they are reset.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using testsupport::elements;

// A [1, rows, columns] float32 array whose element [0, r, c] is 100 r + c + 1.
std::shared_ptr<MLMultiArray> numbered(std::int64_t rows, std::int64_t columns) {
    // Values start at 1, so a zero in a result can only be padding. They stay distinct for up to
    // 100 columns, and the sizes used here remain small enough for half precision to hold them
    // exactly.
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, rows, columns}, MLMultiArrayDataType::float32);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c)
            array->setValue({0, r, c}, static_cast<double>(100 * r + c + 1));
    return array;
}

// The same values laid out column after column (strides [R × C, 1, R]).
std::shared_ptr<MLMultiArray> transposed(const MLMultiArray& source) {
    const auto rows = source.shape()[1];
    const auto columns = source.shape()[2];
    // Row neighbours are 1 apart and column neighbours R apart: for 5 rows and 3 columns, element
    // [0, 2, 1] lies at offset 2 + 5 = 7, where a contiguous array has it at 7 − 0 = 2 × 3 + 1
    // only by chance. Code that ignores strides goes wrong elsewhere, for example at [0, 0, 1],
    // which lies at 5 and not at 1.
    auto* storage = new float[static_cast<std::size_t>(rows * columns)];
    // The array takes over the storage and frees it through the deleter, so it must not be deleted
    // here.
    auto array = std::make_shared<MLMultiArray>(storage, source.shape(), MLMultiArrayDataType::float32,
                                                MLMultiArray::Shape{rows * columns, 1, rows},
                                                [](void* bytes) { delete[] static_cast<float*>(bytes); });
    array->copyElements(source);
    return array;
}

// The conversion loses nothing for these tests, because half precision represents every integer up
// to 2048.
std::shared_ptr<MLMultiArray> asHalf(const MLMultiArray& source) {
    auto array = std::make_shared<MLMultiArray>(source.shape(), MLMultiArrayDataType::float16);
    array->copyElements(source);
    return array;
}

// Element [0, r, c] of a contiguous [1, R, C] float32 result.
double at(const MLMultiArray& array, std::int64_t r, std::int64_t c) { return array.value({0, r, c}); }

TEST(NemotronMultilingualRoutines, FirstChunkHasZerosInFrontOfItsFrames) {
    const auto chunk = numbered(3, 6);
    // The arguments after the chunk are 8 total frames, 3 mel bins and 4 cache frames. That leaves
    // room for 8 − 4 = 4 of the chunk's 6 frames, and the last two are dropped.
    const auto input = Manager::prependMelCachePure(nullptr, *chunk, 8, 3, 4);
    ASSERT_EQ(input->shape(), (MLMultiArray::Shape{1, 3, 8}));
    for (std::int64_t f = 0; f < 3; ++f) {
        for (std::int64_t j = 0; j < 4; ++j)
            EXPECT_EQ(at(*input, f, j), 0);
        for (std::int64_t j = 0; j < 4; ++j) // only totalMelFrames − preEncodeCache chunk frames fit
            EXPECT_EQ(at(*input, f, 4 + j), at(*chunk, f, j));
    }
}

TEST(NemotronMultilingualRoutines, CacheCarriesTheLastFramesOfAChunk) {
    const auto chunk = numbered(2, 6);
    // With 6 frames and a cache of 4, frames 2 to 5 are kept, which hold 3 to 6 in the first row
    // and 103 to 106 in the second.
    const auto cache = Manager::extractMelCachePure(*chunk, 2, 4);
    EXPECT_EQ(elements(*cache), (std::vector<double>{3, 4, 5, 6, 103, 104, 105, 106}));

    // A chunk shorter than the cache gives a cache of its frames, carried at frames 0 ..< T.
    const auto shortChunk = numbered(2, 2);
    const auto shortCache = Manager::extractMelCachePure(*shortChunk, 2, 4);
    EXPECT_EQ(shortCache->shape(), (MLMultiArray::Shape{1, 2, 2}));
    // The chunk always starts at frame 4, even if the cache is shorter. In the first row the
    // cached 1 and 2 fill frames 0 and 1, frames 2 and 3 stay zero, the chunk's single 1 lands at
    // frame 4, and frame 5 is zero again.
    const auto next = Manager::prependMelCachePure(shortCache, *numbered(2, 1), 6, 2, 4);
    EXPECT_EQ(elements(*next), (std::vector<double>{1, 2, 0, 0, 1, 0, 101, 102, 0, 0, 101, 0}));
    // A chunk without frames is accepted and gives a cache with none.
    EXPECT_EQ(Manager::extractMelCachePure(*numbered(2, 0), 2, 4)->shape(), (MLMultiArray::Shape{1, 2, 0}));
    // Strided and float16 chunks read the same.
    EXPECT_EQ(elements(*Manager::extractMelCachePure(*transposed(*chunk), 2, 4)), elements(*cache));
    EXPECT_EQ(elements(*Manager::extractMelCachePure(*asHalf(*chunk), 2, 4)), elements(*cache));
}

TEST(NemotronMultilingualRoutines, MelRoutinesRefuseWhatTheyCannotRead) {
    const auto chunk = numbered(2, 4);
    EXPECT_THROW(Manager::prependMelCachePure(nullptr, *chunk, 3, 2, 4), ASRError); // total below cache
    EXPECT_THROW(Manager::prependMelCachePure(nullptr, *chunk, 8, 3, 4), ASRError); // too few bins
    // The two arrays below break one condition each: this one lacks the leading batch dimension,
    // and the next has integer elements.
    const auto flat = std::make_shared<MLMultiArray>(MLMultiArray::Shape{2, 4}, MLMultiArrayDataType::float32);
    EXPECT_THROW(Manager::extractMelCachePure(*flat, 2, 4), ASRError);
    const auto integers = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 2, 4}, MLMultiArrayDataType::int32);
    EXPECT_THROW(Manager::extractMelCachePure(*integers, 2, 4), ASRError);
}

TEST(NemotronMultilingualRoutines, StepsReadThroughStridesAndElementTypes) {
    // The two arrays keep time on different axes: the encoder output has it last, the projection
    // in the middle. A step is therefore a column of the first and a row of the second.
    const auto encoded = numbered(5, 3);   // D 5, N 3
    const auto projected = numbered(3, 4); // N 3, P 4
    for (const auto& layout : {transposed(*encoded), asHalf(*encoded)}) {
        for (std::int64_t t = 0; t < 3; ++t)
            EXPECT_EQ(elements(*Manager::extractEncoderStep(*layout, t)),
                      elements(*Manager::extractEncoderStep(*encoded, t)));
    }
    // Step 2 takes the third value of each of the five rows, so the results are 100 apart.
    EXPECT_EQ(elements(*Manager::extractEncoderStep(*encoded, 2)), (std::vector<double>{3, 103, 203, 303, 403}));
    for (const auto& layout : {transposed(*projected), asHalf(*projected)})
        EXPECT_EQ(elements(*Manager::extractEncoderProjStep(*layout, 1)), (std::vector<double>{101, 102, 103, 104}));
    // The decoder output has two frames here, and the slice takes the first one across all rows.
    EXPECT_EQ(elements(*Manager::sliceDecoderOutput(*transposed(*numbered(3, 2)))), (std::vector<double>{1, 101, 201}));

    // The fill forms write into the step buffer.
    const auto step = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 5, 1}, MLMultiArrayDataType::float32);
    // The source is half precision and the buffer float32, so filling converts the elements and
    // does not just copy bytes.
    Manager::fillEncoderStep(*step, *asHalf(*encoded), 1);
    EXPECT_EQ(elements(*step), (std::vector<double>{2, 102, 202, 302, 402}));
}

TEST(NemotronMultilingualRoutines, StepsRefuseBreaches) {
    const auto encoded = numbered(5, 3);
    const auto step = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 5, 1}, MLMultiArrayDataType::float32);
    const auto small = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 4, 1}, MLMultiArrayDataType::float32);
    const auto halfStep = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 5, 1}, MLMultiArrayDataType::float16);
    const auto integers = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 5, 3}, MLMultiArrayDataType::int32);
    const auto flat = std::make_shared<MLMultiArray>(MLMultiArray::Shape{5, 3}, MLMultiArrayDataType::float32);
    // A refusal must be an ASRError whose text names the offending array in quotes. Another
    // exception type is not caught here and fails the test by itself.
    const auto expectRefused = [](const std::function<void()>& call, const std::string& named) {
        try {
            call();
            ADD_FAILURE() << named;
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
        }
    };
    // There are three steps, so 3 is the first index past the end.
    expectRefused([&] { Manager::fillEncoderStep(*step, *encoded, 3); }, "\"encoded\"");
    expectRefused([&] { Manager::fillEncoderStep(*step, *encoded, -1); }, "\"encoded\"");
    // The buffer holds 4 values but a step has 5, so writing it would run past the end.
    expectRefused([&] { Manager::fillEncoderStep(*small, *encoded, 0); }, "\"encoded\"");
    // Half precision is accepted as a source but not as the buffer, which has to be float32.
    expectRefused([&] { Manager::fillEncoderStep(*halfStep, *encoded, 0); }, "\"encoded\"");
    expectRefused([&] { Manager::extractEncoderStep(*integers, 0); }, "\"encoded\"");
    expectRefused([&] { Manager::extractEncoderStep(*flat, 0); }, "\"encoded\"");
    // Read as a projection, this array has 5 steps of 3 values, so step 5 is one too far.
    expectRefused([&] { Manager::extractEncoderProjStep(*encoded, 5); }, "\"encoder_proj\"");
    // With zero frames there is no first frame to slice.
    expectRefused([&] { Manager::sliceDecoderOutput(*numbered(3, 0)); }, "\"decoder_out\"");
}

TEST(NemotronMultilingualRoutines, GateSettingsParseStrictly) {
    // A threshold counts only if the whole text is a number strictly between 0 and 1. Everything
    // else gives 0: the bounds themselves, surrounding spaces, trailing letters, "nan" and an
    // unset variable.
    const std::vector<std::pair<std::optional<std::string>, float>> thresholds{
        {"0.02", 0.02f}, {"0.5", 0.5f}, {"+0.25", 0.25f}, {"1", 0},   {"0", 0},         {"-0.5", 0},
        {" 0.02", 0},    {"0.02x", 0},  {"", 0},          {"nan", 0}, {std::nullopt, 0}};
    for (const auto& [text, value] : thresholds)
        EXPECT_EQ(Manager::parseVadRmsThreshold(text), value) << text.value_or("<unset>");
    // A hangover must be a whole number of at least 1, with an optional plus sign. Zero, negative
    // numbers, stray characters and a number too large for the type all fall back to 2.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> hangovers{
        {"5", 5},         {"+4", 4}, {"1", 1}, {"0", 2},   {"-3", 2},
        {"5 ", 2},        {"", 2},   {"+", 2}, {"+-3", 2}, {"99999999999999999999", 2},
        {std::nullopt, 2}};
    for (const auto& [text, value] : hangovers)
        EXPECT_EQ(Manager::parseVadHangoverChunks(text), value) << text.value_or("<unset>");
}

TEST(NemotronMultilingualRoutines, GateSettingsAreReadOncePerProcess) {
    // An earlier test in the same process may already have read the settings, and the overrides
    // below would then go unseen.
    Manager::resetProcessSettings();
    {
        const platform::Environment::ScopedOverride threshold("NORVOX_VAD_RMS_THRESHOLD", "0.02");
        const platform::Environment::ScopedOverride hangover("NORVOX_VAD_HANGOVER_CHUNKS", "5");
        EXPECT_EQ(Manager::vadRmsThreshold(), 0.02f);
        EXPECT_EQ(Manager::vadHangoverChunks(), 5);
    }
    EXPECT_EQ(Manager::vadRmsThreshold(), 0.02f); // kept after the environment changed
    // Forgetting the kept values forces a new read, now without the overrides. The expected
    // defaults hold only if the process itself was started without these two variables.
    Manager::resetProcessSettings();
    EXPECT_EQ(Manager::vadRmsThreshold(), 0);
    EXPECT_EQ(Manager::vadHangoverChunks(), 2);
}

} // namespace
} // namespace norvox
