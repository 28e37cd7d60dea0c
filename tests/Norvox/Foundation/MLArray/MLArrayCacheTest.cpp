/*
 * Checks a cache that keeps returned arrays in one list per shape and element type and hands them
 * out again, making a new array when a list is empty or absent. About 100 arrays are shared out
 * among the keys, which sets the limit of each list. The other tests cover filling and copying
 * arrays whose rows are padded, the default model configuration and directory, and a prediction
 * wrapper that must let results, errors and cancellation through.
 */
#include "Norvox/Foundation/MLArray/MLArrayCache.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace norvox;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;
using testsupport::elements;

namespace {

// Gives the padded layout that the cache also uses for arrays it makes itself, such as strides
// {16, 1} for {1, 2}.
std::shared_ptr<MLMultiArray> aligned(const Shape& shape, DataType type = DataType::float32) {
    return ANEMemoryUtils::createAlignedArray(shape, type, true);
}

} // namespace

TEST(MLArrayCache, KeepsAboutAHundredArraysAcrossKeys) {
    MLArrayCache cache;
    for (int i = 0; i < 101; ++i)
        cache.returnArray(aligned({1, 4}));
    // With a single key the limit is the full 100, so the 101st array is dropped.
    EXPECT_EQ(cache.cachedCount({1, 4}, DataType::float32), 100u);

    MLArrayCache four;
    // All four keys must exist first, since the limit depends on their number: 100 / 4 is 25. The
    // first key then gets 1 + 30 arrays and drops six.
    for (std::int64_t key = 1; key <= 4; ++key)
        four.returnArray(aligned({key}));
    for (int i = 0; i < 30; ++i)
        four.returnArray(aligned({1}));
    EXPECT_EQ(four.cachedCount({1}, DataType::float32), 25u);
    EXPECT_EQ(four.keyCount(), 4u);
}

TEST(MLArrayCache, PrewarmSizesPerEntryCount) {
    struct Case {
        std::size_t entries;
        std::size_t perEntry;
    };
    // Each entry gets 100 divided by the number of entries, at most 5: 3 entries would allow 33
    // and get 5, 30 get 3, and 120 get 0. Even then the keys are created, with empty lists.
    for (auto [entries, perEntry] : {Case{1, 5}, Case{3, 5}, Case{30, 3}, Case{120, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<Shape, DataType>> shapes;
        // The second dimension differs each time, so no two entries share a key.
        for (std::size_t i = 0; i < entries; ++i)
            shapes.push_back({{1, static_cast<std::int64_t>(i + 1)}, DataType::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), entries);
        EXPECT_EQ(cache.cachedCount({1, 1}, DataType::float32), perEntry) << entries;
    }
    // A failing entry is skipped; the others are filled, and an earlier list is replaced.
    MLArrayCache cache;
    cache.returnArray(aligned({2}, DataType::int32));
    cache.prewarm({{{-1, 2}, DataType::float32}, {{2}, DataType::int32}, {{3}, DataType::float16}});
    EXPECT_FALSE(cache.cachedCount({-1, 2}, DataType::float32));
    // The array returned earlier is gone; adding to the old list would have given 6.
    EXPECT_EQ(cache.cachedCount({2}, DataType::int32), 5u);
    EXPECT_EQ(cache.cachedCount({3}, DataType::float16), 5u);
}

TEST(MLArrayCache, GetIsLastInFirstOutAndNeverTouchesAnEmptyList) {
    auto a = aligned({1, 2}), b = aligned({1, 2});
    MLArrayCache lifo;
    lifo.returnArray(a);
    lifo.returnArray(b);
    EXPECT_EQ(lifo.getArray({1, 2}, DataType::float32), b);
    EXPECT_EQ(lifo.getArray({1, 2}, DataType::float32), a);
    auto made = lifo.getArray({1, 2}, DataType::float32);
    // The test still holds the earlier arrays, so a new one cannot reuse their addresses.
    EXPECT_NE(made, a);
    EXPECT_EQ(made->strides(), (Shape{16, 1}));
    EXPECT_EQ(lifo.cachedCount({1, 2}, DataType::float32), 0u); // the empty list stays

    b->setValue(0, 4);
    lifo.returnArray(b);
    // Clearing drops only the cache's own references and removes the keys as well.
    lifo.clear();
    EXPECT_EQ(b->value(0), 4); // handed-out arrays stay valid
    EXPECT_EQ(lifo.keyCount(), 0u);
    EXPECT_THROW(lifo.getArray({-2}, DataType::float32), platform::PlatformError);
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

TEST(MLArrayCache, KeysHashOverShapeAndType) {
    MLArrayCache::CacheKeyHash hash;
    // One key swaps the dimensions and another changes only the type, so a hash that ignored order
    // or type would fail. Unequal keys may collide in general; this pins only these pairs.
    MLArrayCache::CacheKey a{{1, 2}, DataType::float32}, b{{1, 2}, DataType::float32}, c{{2, 1}, DataType::float32},
        d{{1, 2}, DataType::float16};
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_NE(hash(a), hash(c));
    EXPECT_NE(hash(a), hash(d));
}

TEST(MLMultiArrayExtensions, ResetDataFillsElementsNotPadding) {
    MLMultiArray halves({4}, DataType::float16);
    resetData(halves, 1);
    EXPECT_EQ(elements(halves), (std::vector<double>(4, 1)));
    resetData(halves, 0);
    EXPECT_EQ(elements(halves), (std::vector<double>(4, 0)));

    MLMultiArray ints({3}, DataType::int32), doubles({3}, DataType::float64);
    // The fill value is converted to the element type, so 3.7 becomes 3 in an int32 array.
    resetData(ints, 3.7);
    resetData(doubles, 0.25);
    EXPECT_EQ(elements(ints), (std::vector<double>(3, 3)));
    EXPECT_EQ(elements(doubles), (std::vector<double>(3, 0.25)));

    auto padded = aligned({2, 3}); // storage of 32 floats for 6 elements
    auto* storage = static_cast<float*>(padded->dataPointer());
    // Elements sit at 0 to 2 and 16 to 18. The rest is marked with -1, so clearing the whole
    // block, tempting for a fill of 0, would be noticed at indices 3 and 31.
    std::fill(storage, storage + 32, -1.0f);
    resetData(*padded, 0);
    EXPECT_EQ(elements(*padded), (std::vector<double>(6, 0)));
    EXPECT_EQ(storage[3], -1.0f);
    EXPECT_EQ(storage[31], -1.0f);
}

TEST(MLMultiArrayExtensions, CopyDataAcrossLayouts) {
    auto padded = aligned({2, 3});
    for (int i = 0; i < 6; ++i)
        padded->setValue(i, i + 1);
    MLMultiArray packed({2, 3}, DataType::float32);
    copyData(packed, *padded);
    EXPECT_EQ(elements(packed), elements(*padded));

    auto into = aligned({2, 3});
    // Index 3 is padding; a block copy would overwrite the mark.
    static_cast<float*>(into->dataPointer())[3] = -7;
    copyData(*into, packed); // equal shapes, other strides: element by element
    EXPECT_EQ(elements(*into), elements(packed));
    EXPECT_EQ(static_cast<float*>(into->dataPointer())[3], -7.0f);

    MLMultiArray flat({6}, DataType::float64), same({6}, DataType::float64);
    // The shapes {6} and {2, 3} differ but both hold six elements, which is enough for a copy.
    copyData(flat, packed); // by logical index, converting the type
    copyData(same, flat);   // one block
    EXPECT_EQ(elements(same), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    MLMultiArray larger({7}, DataType::float32);
    resetData(larger, 5);
    // Seven elements against six is refused before anything is written, so the fives below remain.
    EXPECT_THROW(copyData(larger, packed), platform::PlatformError);
    EXPECT_EQ(elements(larger), (std::vector<double>(7, 5)));
}

TEST(MLModelConfigurationUtils, DefaultsAndModelsDirectory) {
    using platform::coreml::MLComputeUnits;
    // Each call makes its own configuration object, so changing one does not affect another
    // caller's.
    auto first = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly);
    auto second = MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(first->allowLowPrecisionAccumulationOnGPU());
    EXPECT_EQ(second->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);

    // The temporary home has to be in place before the directory is asked for, as the path is
    // built from it.
    testsupport::TempHome home;
    const auto root = MLModelConfigurationUtils::defaultModelsDirectory();
    EXPECT_EQ(root, home.dataHome() / "Norvox" / "Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("ls-eend/ami"), root / "ls-eend" / "ami");
    // Asking for the path must not create it.
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(MLModelCompat, PassesPredictionsAndErrorsOn) {
    testsupport::TempDir dir;
    // The fake model returns its input, so the 3 stored in x has to come back in y.
    auto identity = platform::coreml::MLModel::load(testsupport::FakeModel("identity")
                                                        .input("x", "float32", {2})
                                                        .output("y", "float32", {2})
                                                        .writeCompiled(dir.path(), "Identity"));
    auto x = std::make_shared<MLMultiArray>(Shape{2}, DataType::float32);
    x->setValue(1, 3);
    platform::coreml::MLDictionaryFeatureProvider input({{"x", platform::coreml::MLFeatureValue(x)}});
    EXPECT_EQ(compatPrediction(*identity, input)->featureValue("y")->multiArrayValue()->value(1), 3);

    auto failing = platform::coreml::MLModel::load(testsupport::FakeModel("failing")
                                                       .parameters(R"({"message": "Engine stopped."})")
                                                       .writeCompiled(dir.path(), "F"));
    try {
        compatPrediction(*failing, input);
        ADD_FAILURE();
    } catch (const platform::PlatformError& error) {
        EXPECT_STREQ(error.what(), "Engine stopped.");
    }
    platform::CancellationToken token;
    // The token is cancelled before the call and the model itself works, so the exception can come
    // only from the token.
    token.cancel();
    EXPECT_THROW(compatPrediction(*identity, input, {}, token), platform::CancellationError);
}
