/*
 * Checks the array helpers that pad rows, share storage through views, copy between layouts and
 * convert to half precision, then the optimizer that pools buffers by key and the provider that
 * hands arrays on without copying. Most expectations rest on one layout rule: a row is padded to a
 * multiple of 16 elements, so the storage span can exceed the element count. Small wrappers turn a
 * thrown error into its case, so refusals can be compared like values.
 */
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/Foundation/MLArray/ZeroCopyDiarizerFeatureProvider.hpp"
#include "platform/core/PlatformError.hpp"

#include "tests/support/MultiArrays.hpp"

#include <gtest/gtest.h>

#include <list>
#include <malloc.h>
#include <thread>
#include <unordered_set>

using namespace norvox;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;
using testsupport::elements;
using ANEError = ANEMemoryUtils::ANEMemoryError;

namespace {

// Counting starts at 1, so an element that a copy leaves at 0 shows up in a comparison.
void fillCounting(MLMultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, static_cast<double>(i + 1));
}

// Returns the case of the error that the work throws. If nothing is thrown, the failure is
// recorded and the returned case is only a filler, so a test expecting allocationFailed still
// fails. Other exception types pass through.
template <class Work> ANEError::Case aneErrorOf(Work work) {
    try {
        work();
    } catch (const ANEError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no ANEMemoryError";
    return ANEError::Case::allocationFailed;
}

// Works the same way for the optimizer's own error type, which the other wrapper would not catch.
template <class Work> ANEMemoryOptimizer::Error::Case optimizerErrorOf(Work work) {
    try {
        work();
    } catch (const ANEMemoryOptimizer::Error& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no ANEMemoryOptimizer::Error";
    return ANEMemoryOptimizer::Error::Case::memoryAllocationFailed;
}

} // namespace

TEST(ANEMemoryUtils, AlignedLayoutAndAllocation) {
    struct Case {
        Shape shape;
        Shape strides;
        std::int64_t spanBytes; // as float32
    };
    // For {1, 3, 20} a row of 20 is padded to 32, three rows make 96, and 96 floats take 384
    // bytes. A single dimension has no following row to align, so {5} stays at 20 bytes.
    for (const auto& c : {Case{{1, 3, 20}, {96, 32, 1}, 384}, Case{{5}, {1}, 20}, Case{{2, 16}, {16, 1}, 128},
                          Case{{2, 2, 17}, {64, 32, 1}, 512}}) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, DataType::float32, true);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->strides()[0] * array->shape()[0] * 4, c.spanBytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % ANEMemoryUtils::aneAlignment, 0u);
        // The allocation is the span rounded up to 64 bytes, all of it zeroed (ASan checks the size).
        const auto allocated = (c.spanBytes + 63) / 64 * 64;
        // The allocator may round a request up, so the usable size is a lower-bound check. It also
        // needs the data pointer to be the start of the heap block. For {5}, the 20 bytes must
        // have grown to 64.
        EXPECT_GE(static_cast<std::int64_t>(malloc_usable_size(array->dataPointer())), allocated);
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        EXPECT_TRUE(std::all_of(bytes, bytes + allocated, [](unsigned char b) { return b == 0; }));
    }
    EXPECT_TRUE(ANEMemoryUtils::calculateOptimalStrides({}).empty());
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float16), 2);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::float64), 8);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::int32), 4);
    // Layouts the array type refuses keep its error; impossible sizes are allocation failures.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({}, DataType::float32, true), platform::PlatformError);
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({2, -1}, DataType::float32, true), platform::PlatformError);
    // The element count would be 2^80, which does not fit in 64 bits, so the size has to be caught
    // before it wraps to something small.
    EXPECT_EQ(aneErrorOf([] {
                  ANEMemoryUtils::createAlignedArray({1ll << 40, 1ll << 40}, DataType::float32, true);
              }),
              ANEError::Case::allocationFailed);
}

TEST(ANEMemoryUtils, ErrorsCompareAndHashByCase) {
    ANEError a(ANEError::Case::invalidShape), b(ANEError::Case::invalidShape), c(ANEError::Case::allocationFailed);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // Two of the three errors share a case. They collapse into one entry only if equal errors also
    // hash alike.
    std::unordered_set<ANEError> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ANEMemoryUtils, ViewsStayInsideAndKeepTheirSourceAlive) {
    auto source = ANEMemoryUtils::createAlignedArray({1, 3, 20}, DataType::float32, true); // span 96
    // 80 + 16 reaches exactly 96, the end of the span. The limit is the storage and not the 60
    // elements: the last row's values end at index 83, so index 95 written below is padding.
    auto view = ANEMemoryUtils::createZeroCopyView(source, 80, {16});
    view->setValue(15, 7);
    EXPECT_EQ(static_cast<const float*>(source->dataPointer())[95], 7.0f);
    // 81 + 16 is 97, one float too many.
    EXPECT_EQ(aneErrorOf([&] { ANEMemoryUtils::createZeroCopyView(source, 81, {16}); }), ANEError::Case::invalidShape);
    EXPECT_EQ(aneErrorOf([&] { ANEMemoryUtils::createZeroCopyView(source, -1, {4}); }), ANEError::Case::invalidShape);
    // Strides that reach beyond stride(0) x shape(0) are held to the source's end too.
    EXPECT_EQ(aneErrorOf([&] {
                  // The last element would be at 1 + 95 = 96, one past the final index 95,
                  // although stride(0) x shape(0) is only 2. With 94 it lands on 95 and fits.
                  ANEMemoryUtils::createZeroCopyView(source, 0, {2, 2}, Shape{1, 95});
              }),
              ANEError::Case::invalidShape);
    auto strided = ANEMemoryUtils::createZeroCopyView(source, 0, {2, 2}, Shape{1, 94});
    EXPECT_EQ(strided->strides(), (Shape{1, 94}));

    source.reset();
    view->setValue(0, 3); // still valid: the view holds the storage
    EXPECT_EQ(view->value(0), 3);
}

TEST(ANEMemoryUtils, StrideAwareCopyWalksRowsOrCopiesOneBlock) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 2, 3}, DataType::float32, true); // strides [32, 16, 1]
    fillCounting(*padded);
    MLMultiArray packed({2, 2, 3}, DataType::float32);
    // The two layouts differ, so each row of 3 values is copied and the 13 padding floats after it
    // are skipped.
    ANEMemoryUtils::strideAwareCopy(*padded, packed);
    EXPECT_EQ(elements(packed), elements(*padded));

    auto twin = ANEMemoryUtils::createAlignedArray({2, 2, 3}, DataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(*padded, *twin); // equal layouts: the whole span
    EXPECT_EQ(elements(*twin), elements(*padded));

    MLMultiArray other({2, 3, 2}, DataType::float32), halves({2, 2, 3}, DataType::float16);
    float transposedStorage[12] = {};
    // The last dimension steps by 4 here, so a row is not contiguous and cannot be copied as a
    // block. The shape matches, yet the copy must refuse.
    MLMultiArray transposed(transposedStorage, {2, 2, 3}, DataType::float32, {1, 2, 4});
    for (auto [destination, expected] : {std::pair<MLMultiArray*, ANEError::Case>{&other, ANEError::Case::invalidShape},
                                         {&halves, ANEError::Case::unsupportedDataType},
                                         {&transposed, ANEError::Case::invalidShape}}) {
        // The destination goes in through an init capture, because a structured binding cannot be
        // captured directly before C++20.
        EXPECT_EQ(aneErrorOf([&, target = destination] { ANEMemoryUtils::strideAwareCopy(*padded, *target); }),
                  expected);
        // A refusal must come before any write, so the storage is still all zero.
        EXPECT_TRUE(std::all_of(transposedStorage, transposedStorage + 12, [](float v) { return v == 0; }));
    }
}

TEST(ANEMemoryUtils, ConvertsFloat32ToPaddedHalves) {
    // A row stride of 4 leaves indices 3 and 7 as padding. They hold -1, which would show in the
    // result if the conversion walked raw storage. 65504 is the largest finite half.
    float storage[8] = {0.5f, -2, 65504, -1, 1e-6f, 3, 4, -1};
    MLMultiArray source(storage, {2, 3}, DataType::float32, {4, 1});
    auto halves = ANEMemoryUtils::convertToFloat16(source);
    EXPECT_EQ(halves->dataType(), DataType::float16);
    EXPECT_EQ(halves->strides(), (Shape{16, 1}));
    auto values = elements(*halves);
    // Subnormal halves are about 6e-8 apart, so the nearest one is at most 3e-8 away. The element
    // is then set to 0, which lets the rest be compared exactly.
    EXPECT_NEAR(values[3], 1e-6, 3e-8); // a subnormal half
    values[3] = 0;
    EXPECT_EQ(values, (std::vector<double>{0.5, -2, 65504, 0, 3, 4}));
    MLMultiArray ints({2}, DataType::int32);
    EXPECT_EQ(aneErrorOf([&] { ANEMemoryUtils::convertToFloat16(ints); }), ANEError::Case::unsupportedDataType);
}

TEST(ANEMemoryOptimizer, PoolReusesOrReplacesByShapeAndType) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("mask", {3, 589}, DataType::float32);
    first->setValue(0, 5);
    // 589 rounds up to 592, which is 37 x 16.
    EXPECT_EQ(first->strides(), (Shape{592, 1}));
    auto again = optimizer.getPooledBuffer("mask", {3, 589}, DataType::float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(0), 5); // contents as left

    // One key holds one buffer. A different shape replaces it, and asking for the old shape again
    // gives a new, zeroed array and not the one holding 5. The test still owns the first array, so
    // its address cannot be reused and the pointer comparison is meaningful.
    auto other = optimizer.getPooledBuffer("mask", {3, 100}, DataType::float32);
    EXPECT_NE(other, first);
    auto back = optimizer.getPooledBuffer("mask", {3, 589}, DataType::float32);
    EXPECT_NE(back, first);
    EXPECT_EQ(back->value(0), 0);
    EXPECT_NE(optimizer.getPooledBuffer("mask", {3, 589}, DataType::float16), back);
    EXPECT_NE(optimizer.initializePooledBuffer("mask", {3, 589}, DataType::float16), back);

    // A failed request leaves the pool as it was.
    auto kept = optimizer.getPooledBuffer("mask", {3, 589}, DataType::float16);
    EXPECT_EQ(optimizerErrorOf([&] {
                  optimizer.getPooledBuffer("mask", {-3, 589}, DataType::float16);
              }),
              ANEMemoryOptimizer::Error::Case::memoryAllocationFailed);
    EXPECT_EQ(optimizer.getPooledBuffer("mask", {3, 589}, DataType::float16), kept);
    // All requests used the key "mask", so the replacements never added a second entry.
    EXPECT_EQ(optimizer.pooledCount(), 1u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledCount(), 0u);
    EXPECT_EQ(kept->count(), 3 * 589); // a caller's array outlives the pool
}

TEST(ANEMemoryOptimizer, ConcurrentPoolRequestsAreSerialised) {
    ANEMemoryOptimizer optimizer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Three keys
        // are shared by all threads, while widths 8 and 9 alternate, so threads keep replacing
        // each other's buffers.
        threads.emplace_back([&optimizer, t] {
            for (int i = 0; i < 50; ++i) {
                auto array =
                    optimizer.getPooledBuffer("key" + std::to_string(i % 3), {1, 8 + (t + i) % 2}, DataType::float32);
                // Another thread may already have replaced the entry, but the shared pointer keeps
                // this array alive.
                EXPECT_EQ(array->shape()[0], 1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(optimizer.pooledCount(), 3u);
}

TEST(ANEMemoryOptimizer, ViewsReportOverrunsAsTheirOwnError) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({1, 3, 20}, DataType::float32);
    // 80 + 16 fills the span of 96 exactly; offset 81 below runs one element over.
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {1, 16}, 80));
    try {
        optimizer.createZeroCopyView(source, {1, 16}, 81);
        ADD_FAILURE();
    } catch (const ANEMemoryOptimizer::Error& error) {
        EXPECT_STREQ(error.what(), "Array bounds exceeded for zero-copy view.");
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesStoragePositions) {
    ANEMemoryOptimizer optimizer;
    MLMultiArray target({5}, DataType::float32);
    resetData(target, 9);
    const std::vector<float> values{1, 2, 3};
    optimizer.optimizedCopy(values, target, 1, true);
    // Position 0, before the offset, keeps its 9. Position 4, after the last value, is cleared to
    // 0.
    EXPECT_EQ(elements(target), (std::vector<double>{9, 1, 2, 3, 0}));
    // A list has no contiguous storage to copy as a block. From offset 3 only two places are left,
    // so 6 and 7 are dropped.
    optimizer.optimizedCopy(std::list<float>{4, 5, 6, 7}, target, 3, false); // value by value, cut at the count
    EXPECT_EQ(elements(target), (std::vector<double>{9, 1, 2, 4, 5}));
    // An offset equal to the count is still valid, while 6 and -1 are not.
    optimizer.optimizedCopy(values, target, 5, true); // nothing to write
    EXPECT_EQ(optimizerErrorOf([&] { optimizer.optimizedCopy(values, target, 6, true); }),
              ANEMemoryOptimizer::Error::Case::invalidArrayBounds);
    EXPECT_EQ(optimizerErrorOf([&] { optimizer.optimizedCopy(values, target, -1, true); }),
              ANEMemoryOptimizer::Error::Case::invalidArrayBounds);
    float one = 0;
    // The stride of 0 makes the count 4 although the storage is one float, so trusting the count
    // would write past it.
    MLMultiArray broadcast(&one, {4}, DataType::float32, {0}); // four elements over one float
    EXPECT_EQ(optimizerErrorOf([&] { optimizer.optimizedCopy(values, broadcast, 0, true); }),
              ANEMemoryOptimizer::Error::Case::invalidArrayBounds);
    // The refused calls and the empty one changed nothing.
    EXPECT_EQ(elements(target), (std::vector<double>{9, 1, 2, 4, 5}));

    MLMultiArray halves({5}, DataType::float16);
    optimizer.optimizedCopy(values, halves, 0, true);
    // Pins that a float16 target reads as five zeros afterwards, not 1, 2, 3, and that no error is
    // raised.
    EXPECT_EQ(elements(halves), (std::vector<double>(5, 0)));
}

TEST(ZeroCopyDiarizerFeatureProvider, WrapsChainsAndPairs) {
    auto audio = std::make_shared<MLMultiArray>(Shape{1, 4}, DataType::float32);
    ZeroCopyDiarizerFeatureProvider provider({{"audio", MLFeatureValue(audio)}, {"a", MLFeatureValue::fromInt64(1)}});
    // Names come back sorted, not in the order given.
    EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"a", "audio"}));
    EXPECT_EQ(provider.featureValue("audio")->multiArrayValue(), audio);
    EXPECT_FALSE(provider.featureValue("mask"));

    // The "audio" array is passed on under the new name and wins over the extra entry of that
    // name, whose value is 0. Other extras are kept, and a missing source name gives no provider.
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(
        provider, "audio", "embedding_input",
        {{"embedding_input", MLFeatureValue::fromInt64(0)}, {"x", MLFeatureValue::fromInt64(2)}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureValue("embedding_input")->multiArrayValue(), audio);
    EXPECT_EQ(chained->featureValue("x")->int64Value(), 2);
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(provider, "missing", "to"));

    std::vector<std::shared_ptr<MLMultiArray>> waveforms{audio, audio, audio};
    std::vector<std::shared_ptr<MLMultiArray>> masks{audio, audio};
    // Three waveforms and two masks make two pairs: the shorter list sets the count.
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(batch->count(), 2u);
    EXPECT_EQ(batch->features(1)->featureNames(), (std::vector<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch->features(1)->featureValue("waveform")->multiArrayValue(), audio);

    // With a null pointer and no elements, a prefetch that read even the first value would
    // dereference null.
    MLMultiArray empty(nullptr, {0}, DataType::float32, {1});
    prefetchToNeuralEngine(empty); // nothing to touch
    prefetchToNeuralEngine(*audio);
}
