/*
 * Checks the error texts, the language list and the two array helpers that the synthesis stages
 * build on. Reading is tested with arrays laid over plain vectors, where strides and filler values
 * show whether elements are found by position or by mere storage order. Seeding is tested on a
 * real state object made from a small generated model: two caches go in, and the state's buffers
 * are read back as floats. The failure cases also read a buffer back, since a refused call must
 * leave the state untouched.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxMLSupport.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <vector>

using norvox::ChatterboxError;
using norvox::ChatterboxMLSupport;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using testsupport::failureOf;

namespace {

// An array over caller storage with the given strides.
std::shared_ptr<MLMultiArray> strided(std::vector<float>& storage, MLMultiArray::Shape shape,
                                      MLMultiArray::Shape strides) {
    // The array is built on the vector's own memory, so the vector must outlive it and must not be
    // resized meanwhile.
    return std::make_shared<MLMultiArray>(storage.data(), std::move(shape), MLMultiArrayDataType::float32,
                                          std::move(strides));
}

// Reads the buffer as consecutive 16-bit values whatever its declared type, so it is meant for
// float16 states.
std::vector<float> halfBuffer(platform::coreml::MLState& state, const std::string& name) {
    std::vector<float> values;
    state.withMultiArray(name, [&](MLMultiArray& buffer) {
        const auto* bits = static_cast<const std::uint16_t*>(buffer.dataPointer());
        for (std::int64_t i = 0; i < buffer.count(); ++i)
            values.push_back(platform::accelerate::halfToFloat(bits[i]));
    });
    return values;
}

} // namespace

TEST(ChatterboxError, DescriptionsNameTheBudgetsAndTheLanguages) {
    // The seconds in the text agree with 25 tokens per second: 466 / 25 = 18.64, printed as 18.6.
    EXPECT_STREQ(ChatterboxError::generationTooLong(600, 466).what(),
                 "Generated 600 speech tokens but the usable budget is 466 \u2248 18.6 s of audio (the flow bucket "
                 "minus the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended "
                 "(Nano only)");
    EXPECT_STREQ(ChatterboxError::textTooLong(240, 220).what(),
                 "Text tokenizes to 240 BPE tokens but the usable budget is 220 (the prefill window minus the "
                 "voice's conditioning); split the text");
    // The message keeps the code just as the caller wrote it, while what() wraps it in the full
    // sentence.
    const auto language = ChatterboxError::unsupportedLanguage("ZH");
    EXPECT_EQ(language.errorCase(), ChatterboxError::Case::unsupportedLanguage);
    EXPECT_EQ(language.message(), "ZH");
    EXPECT_TRUE(std::string(language.what()).starts_with("Chatterbox language 'ZH' is not supported by the "));
    EXPECT_TRUE(std::string(language.what())
                    .ends_with(" frontend yet (needs language-specific text preprocessing). Supported: ar, da, de, "
                               "el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"));
    EXPECT_STREQ(ChatterboxError::malformedAsset("x").what(), "Chatterbox asset is malformed: x");
    EXPECT_STREQ(ChatterboxError::processingFailed("y").what(), "Chatterbox synthesis failed: y");

    // Capitals are accepted here, so callers need not lower the code first.
    EXPECT_TRUE(norvox::ChatterboxConstants::isSupported("EN"));
    EXPECT_TRUE(norvox::ChatterboxConstants::isSupported("sw"));
    for (const char* refused : {"zh", "ru", "xx", ""})
        EXPECT_FALSE(norvox::ChatterboxConstants::isSupported(refused)) << refused;
}

TEST(ChatterboxMLSupport, FloatBufferReadsRowsInLogicalOrderAndNothingFromGaps) {
    std::vector<float> packed{1, 2, 3, 4, 5, 6};
    std::vector<float> gapped{1, 2, 3, -9, 4, 5, 6, -9};
    const std::vector<float> six{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*strided(packed, {2, 3}, {3, 1})), six);
    // Row 1 starts at 1 * 4 = 4, which steps over the filler -9 at index 3; a straight copy of six
    // values would include it.
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*strided(gapped, {2, 3}, {4, 1})), six);

    // Outer dimensions unravel innermost first: [2, 2, 2] with the two outer strides swapped.
    std::vector<float> swapped{0, 1, 4, 5, 2, 3, 6, 7};
    // Element [0, 1, 0] lies at 1 * 4 = 4 and holds 2, while [1, 0, 0] lies at 1 * 2 = 2 and holds
    // 4.
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*strided(swapped, {2, 2, 2}, {2, 4, 1})),
              (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));

    // All four values are exact in half precision, 65504 being its largest finite number, so the
    // comparison needs no tolerance.
    const auto halves = testsupport::makeArray({2, 2}, {0.5, -1.25, 3, 65504}, MLMultiArrayDataType::float16);
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*halves), (std::vector<float>{0.5f, -1.25f, 3, 65504}));
    // A zero dimension means no elements, which gives an empty result and not an error.
    EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(MLMultiArray({3, 0}, MLMultiArrayDataType::float32)).empty());
}

TEST(ChatterboxMLSupport, FloatBufferRefusesStridedRowsAndOtherTypes) {
    std::vector<float> storage(6);
    // The largest offset is 2 * 1 + 1 * 2 = 4, inside the six floats, so the refusal is about
    // neighbours in a row lying two apart and not about bounds.
    EXPECT_EQ(failureOf<ChatterboxError>([&] {
                  ChatterboxMLSupport::floatBuffer(*strided(storage, {3, 2}, {1, 2}));
              }),
              "Chatterbox synthesis failed: innermost stride [1, 2] unsupported");
    // The message prints the raw Core ML type value: float64 is 0x10000 + 64 = 65600, and int32
    // below is 0x20000 + 32 = 131104.
    EXPECT_EQ(failureOf<ChatterboxError>(
                  [] { ChatterboxMLSupport::floatBuffer(MLMultiArray({2}, MLMultiArrayDataType::float64)); }),
              "Chatterbox synthesis failed: unexpected MLMultiArray dataType 65600");
    EXPECT_EQ(failureOf<ChatterboxError>(
                  [] { ChatterboxMLSupport::floatBuffer(MLMultiArray({2}, MLMultiArrayDataType::int32)); }),
              "Chatterbox synthesis failed: unexpected MLMultiArray dataType 131104");
}

class SeedStateTest : public ::testing::Test {
protected:
    // A decoder state of two layers with `elements` half floats per buffer.
    std::shared_ptr<platform::coreml::MLState> makeState(std::int64_t elements, const char* type = "float16") {
        testsupport::FakeModel model("identity");
        model.input("x", "float32", {1}).output("y", "float32", {1});
        for (const char* name : {"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"})
            model.state(name, type, {elements});
        // The counter gives each model its own name, so a test can build several states in one
        // folder without overwriting a model.
        return platform::coreml::MLModel::load(model.writeCompiled(dir.path(), "Decode" + std::to_string(++made)))
            ->makeState();
    }
    // Values rise by one from the base, so each number read back tells which cache it came from
    // and at which index.
    static std::shared_ptr<MLMultiArray> cache(std::size_t count, double base) {
        std::vector<double> values;
        for (std::size_t i = 0; i < count; ++i)
            values.push_back(base + static_cast<double>(i));
        return testsupport::makeArray({static_cast<std::int64_t>(count)}, values, MLMultiArrayDataType::float16);
    }
    testsupport::TempDir dir;
    int made = 0;
};

TEST_F(SeedStateTest, WritesEachLayersSliceAsHalfFloats) {
    auto state = makeState(3);
    // Layer l takes the elements from l * 3 on, so layer 1 gets indexes 3 to 5 of both caches.
    ChatterboxMLSupport::seedState(*state, *cache(6, 0), *cache(6, 100), 2, 3);
    EXPECT_EQ(halfBuffer(*state, "kv_k_0"), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(halfBuffer(*state, "kv_k_1"), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(halfBuffer(*state, "kv_v_0"), (std::vector<float>{100, 101, 102}));
    EXPECT_EQ(halfBuffer(*state, "kv_v_1"), (std::vector<float>{103, 104, 105}));
}

TEST_F(SeedStateTest, ShortCachesAndSmallBuffersFailBeforeAnyWrite) {
    struct Case {
        std::size_t keys, values;
        std::int64_t bufferElements, layerElements;
        const char* bufferType;
    };
    // Two layers of 3 need 6 elements, so 5 keys or 5 values are too few. In the third case 8
    // elements do cover 2 * 4, but the buffer holds 3; in the last the sizes fit and the type is
    // wrong.
    for (const auto& c : {Case{5, 6, 3, 3, "float16"}, Case{6, 5, 3, 3, "float16"}, Case{8, 8, 3, 4, "float16"},
                          Case{6, 6, 3, 3, "float32"}}) {
        auto state = makeState(c.bufferElements, c.bufferType);
        // The caches start at 1 and not 0, so even a single element written before the failure
        // would show.
        const auto error = testsupport::thrown<ChatterboxError>([&] {
            ChatterboxMLSupport::seedState(*state, *cache(c.keys, 1), *cache(c.values, 1), 2, c.layerElements);
        });
        // This must stop the test on failure, because the next line dereferences the error.
        ASSERT_TRUE(error) << c.keys << " " << c.values << " " << c.layerElements;
        EXPECT_EQ(error->errorCase(), ChatterboxError::Case::processingFailed);
        if (std::string(c.bufferType) == "float16") {
            EXPECT_EQ(halfBuffer(*state, "kv_k_0"), std::vector<float>(static_cast<std::size_t>(c.bufferElements), 0));
        }
    }
    // Nine elements are enough for three layers of 3, so the missing third layer is what fails.
    // Layers 0 and 1 do exist, and a write made before the lookup of layer 2 would leave 0, 1, 2
    // in the first buffer.
    auto state = makeState(3);
    EXPECT_EQ(
        failureOf<ChatterboxError>([&] { ChatterboxMLSupport::seedState(*state, *cache(9, 0), *cache(9, 0), 3, 3); }),
        "Chatterbox synthesis failed: state has no buffer kv_k_2");
    EXPECT_EQ(halfBuffer(*state, "kv_k_0"), (std::vector<float>{0, 0, 0}));
}
