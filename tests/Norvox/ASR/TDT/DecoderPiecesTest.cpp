/*
 * Tests the small parts of the TDT decoder on hand-made arrays and constant models. In a decoding
 * step one frame is copied out of the encoder output and the decoder projection is brought to a
 * fixed shape; the joint model then takes both and returns a token, a probability and a duration
 * bin. Many checks concern array layout, since the same values can arrive with other axes or
 * strides. Where broken input must fail with processingFailed the exact message is compared, so
 * changing a text breaks a test.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/EncoderCacheManager.hpp"
#include "Norvox/ASR/TDT/EncoderFrameView.hpp"
#include "Norvox/ASR/TDT/TdtDecoderState.hpp"
#include "Norvox/ASR/TDT/TdtDurationMapping.hpp"
#include "Norvox/ASR/TDT/TdtModelInference.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/TempHome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

std::shared_ptr<MLMultiArray> array(Shape shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

// The message of the ASRError::processingFailed that `work` throws.
std::string processingFailure(const std::function<void()>& work) {
    // Only ASRError is caught; another exception leaves the helper and fails the test. When
    // nothing is thrown, the returned placeholder makes the comparison fail with a readable text.
    try {
        work();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.message();
    }
    return "(nothing thrown)";
}

TEST(TdtDurationMappingTest, MapsBinsAndRefusesOthers) {
    // Here a bin's value equals its index, so 4 maps to 4, the last valid index. 5 is one past the
    // end, and -1 must not pass as a huge unsigned index.
    const std::vector<int> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(processingFailure([&] { TdtDurationMapping::mapDurationBin(5, bins); }),
              "Duration bin index out of range: 5");
    EXPECT_EQ(processingFailure([&] { TdtDurationMapping::mapDurationBin(-1, bins); }),
              "Duration bin index out of range: -1");
}

TEST(EncoderFrameViewTest, PicksAxesAndCopiesFrames) {
    // [1, 1024, 188] with valid length 150: hidden axis 1, frames strided by 188.
    auto hiddenMajor = array({1, 1024, 188});
    // Each hidden element of frame 7 holds its own index, so a copy along the wrong axis or stride
    // shows at once.
    for (std::int64_t h = 0; h < 1024; ++h)
        hiddenMajor->setValue({0, h, 7}, static_cast<double>(h));
    const EncoderFrameView view(hiddenMajor, 150, 1024);
    EXPECT_EQ(view.hiddenAxis(), 1);
    EXPECT_EQ(view.timeAxis(), 2);
    EXPECT_EQ(view.count(), 150);
    // Elements lie in row-major order: neighbouring frames are 1 apart and neighbouring hidden
    // elements 188, the length of the time axis.
    EXPECT_EQ(view.timeStride(), 1);
    EXPECT_EQ(view.hiddenStride(), 188);
    // One float in 16 is written, the last at 1023 * 16 = 16368 of 16384. The -1 filling shows
    // whether the gaps are left alone.
    std::vector<float> strided(1024 * 16, -1.0f);
    view.copyFrame(7, strided.data(), 16);
    for (int h = 0; h < 1024; ++h)
        ASSERT_EQ(strided[static_cast<std::size_t>(h) * 16], static_cast<float>(h)) << h;
    EXPECT_EQ(strided[1], -1.0f);

    // [1, 188, 1024]: contiguous frames, copied as one block.
    auto timeMajor = array({1, 188, 1024});
    timeMajor->setValue({0, 3, 1023}, 5.0);
    // The stated length of 500 exceeds the 188 frames in the array, so the count is held at 188;
    // above, 150 was within the array and taken as given.
    const EncoderFrameView contiguous(timeMajor, 500, 1024);
    EXPECT_EQ(contiguous.hiddenAxis(), 2);
    EXPECT_EQ(contiguous.hiddenStride(), 1);
    EXPECT_EQ(contiguous.count(), 188);
    std::vector<float> frame(1024);
    contiguous.copyFrame(3, frame.data(), 1);
    EXPECT_EQ(frame[1023], 5.0f);
    EXPECT_EQ(processingFailure([&] { contiguous.copyFrame(188, frame.data(), 1); }),
              "Encoder frame index out of range: 188");
    EXPECT_EQ(processingFailure([&] { contiguous.copyFrame(-1, frame.data(), 1); }),
              "Encoder frame index out of range: -1");
    // The buffer has room for 1024 floats, so a stride of 2 to the 40th has to be refused before a
    // second element is written.
    EXPECT_EQ(processingFailure([&] { contiguous.copyFrame(0, frame.data(), std::int64_t{1} << 40); }),
              "Destination stride exceeds supported range");

    // Both axes have the hidden size, so the shape alone cannot decide; axis 1 is preferred.
    EXPECT_EQ(EncoderFrameView(array({1, 1024, 1024}), 10, 1024).hiddenAxis(), 1);
}

TEST(EncoderFrameViewTest, RefusesBrokenOutputs) {
    std::vector<float> storage(64);
    // The array starts in the middle of its storage so that the negative stride stays inside it:
    // offsets run from 3 * -4 = -12 to 7, which are elements 20 to 39 of 64. The refusal therefore
    // rests on the stride itself and not on memory out of reach.
    const auto negative = std::make_shared<MLMultiArray>(storage.data() + 32, Shape{1, 4, 8},
                                                         MLMultiArrayDataType::float32, Shape{32, -4, 1});
    // Each row breaks one thing and leaves the rest valid, in the order rank, batch, hidden size,
    // length, element type and strides, so the message has to name exactly what was broken.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] {
             EncoderFrameView(array({1, 1024}), 1, 1024);
         },
         "Invalid encoder output shape: [1, 1024]"},
        {[] {
             EncoderFrameView(array({2, 1024, 4}), 1, 1024);
         },
         "Unsupported batch dimension: 2"},
        {[] {
             EncoderFrameView(array({1, 512, 4}), 1, 1024);
         },
         "Encoder hidden size mismatch: [1, 512, 4], expected 1024"},
        {[] {
             EncoderFrameView(array({1, 1024, 4}), 0, 1024);
         },
         "Encoder output has no frames"},
        {[] {
             EncoderFrameView(array({1, 1024, 4}, MLMultiArrayDataType::float16), 4, 1024);
         },
         "Unsupported encoder output type: float16"},
        {[&] { EncoderFrameView(negative, 4, 8); }, "Unsupported encoder output strides: [32, -4, 1]"},
    };
    for (const auto& [work, message] : cases)
        EXPECT_EQ(processingFailure(work), message);
}

TEST(EncoderCacheManagerTest, MakesZeroCachesAndReadsThemBack) {
    const auto caches = EncoderCacheManager::createInitialCaches({{1, 2, 3}, {2, 4}, {1}});
    EXPECT_EQ(caches.channel->shape(), (Shape{1, 2, 3}));
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < caches.time->count(); ++i)
        EXPECT_EQ(caches.time->value(i), 0);
    EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}));

    // "n" is a plain number and not an array, so it reads back as null without an error. The two
    // arrays come back as the same objects, not as copies.
    const MLDictionaryFeatureProvider output({{"ch", MLFeatureValue(caches.channel)},
                                              {"tm", MLFeatureValue(caches.time)},
                                              {"n", MLFeatureValue::fromInt64(3)}});
    const auto read = EncoderCacheManager::extractCachesFromOutput(output, "ch", "tm", "n");
    EXPECT_EQ(read.channel, caches.channel);
    EXPECT_EQ(read.time, caches.time);
    EXPECT_EQ(read.len, nullptr);
}

TEST(TdtDecoderStateTest, FreshCopiedAndUpdated) {
    const TdtDecoderState fresh(2);
    EXPECT_EQ(fresh.hiddenState->shape(), (Shape{2, 1, 640}));
    EXPECT_EQ(fresh.cellState->dataType(), MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < fresh.cellState->count(); ++i)
        ASSERT_EQ(fresh.hiddenState->value(i) + fresh.cellState->value(i), 0);
    EXPECT_FALSE(fresh.lastToken || fresh.predictorOutput || fresh.timeJump);
    // A state that cannot be made is an error for the caller, not the end of the process.
    EXPECT_THROW(TdtDecoderState::make(-1), platform::PlatformError);

    auto source = TdtDecoderState::make(1);
    source.lastToken = 42;
    source.timeJump = -3;
    source.predictorOutput = array({1, 640, 1});
    source.hiddenState->setValue(5, 2.5);
    // copyOf duplicates the array contents, so source and copy can go separate ways afterwards. It
    // carries lastToken and timeJump over but leaves predictorOutput empty.
    const auto copy = TdtDecoderState::copyOf(source);
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_EQ(copy.predictorOutput, nullptr);
    EXPECT_EQ(copy.hiddenState->value(5), 2.5);
    source.hiddenState->setValue(5, 9.0); // later changes of the source leave the copy alone
    EXPECT_EQ(copy.hiddenState->value(5), 2.5);

    const auto newCell = array({1, 1, 640});
    auto updated = source;
    const auto oldHidden = updated.hiddenState;
    // The output holds only c_out. update takes that array itself as the new cell state and keeps
    // the hidden state, so an absent output means no change and not an error.
    updated.update(MLDictionaryFeatureProvider({{"c_out", MLFeatureValue(newCell)}}));
    EXPECT_EQ(updated.cellState, newCell);
    EXPECT_EQ(updated.hiddenState, oldHidden);
}

TEST(TdtModelInferenceTest, NormalisesDecoderProjections) {
    // The same 640 numbers in two layouts, with the hidden size on the middle or the last axis;
    // both have to give the same elements.
    auto middle = array({1, 640, 1});
    auto last = array({1, 1, 640});
    for (std::int64_t i = 0; i < 640; ++i) {
        middle->setValue(i, static_cast<double>(i));
        last->setValue(i, static_cast<double>(i));
    }
    const auto a = TdtModelInference::normalizeDecoderProjection(*middle, nullptr);
    const auto b = TdtModelInference::normalizeDecoderProjection(*last, nullptr);
    EXPECT_EQ(a->shape(), (Shape{1, 640, 1}));
    // 16 floats are 64 bytes, so the destination is padded: code that walks its raw memory has to
    // use the stride and cannot take neighbours to be adjacent.
    EXPECT_EQ(a->strides()[1], 16); // an aligned destination
    for (std::int64_t i = 0; i < 640; ++i)
        ASSERT_EQ(a->value(i), b->value(i));
    EXPECT_EQ(b->value(639), 639);
    const auto given = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    // A prepared destination comes back as the result itself, so a caller can reuse one array from
    // step to step; the null passed above asks for a new one.
    EXPECT_EQ(TdtModelInference::normalizeDecoderProjection(*last, given), given);

    // {1, 2, 640} has the hidden size but two time steps, while {1, 3, 7} has no axis of 640 at
    // all. The last row has a valid source and a destination with two steps.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] {
             TdtModelInference::normalizeDecoderProjection(*array({1, 640}), nullptr);
         },
         "Invalid decoder projection rank: [1, 640]"},
        {[] {
             TdtModelInference::normalizeDecoderProjection(*array({2, 1, 640}), nullptr);
         },
         "Unsupported decoder batch dimension: 2"},
        {[] {
             TdtModelInference::normalizeDecoderProjection(*array({1, 2, 640}), nullptr);
         },
         "Decoder projection time axis must be 1: [1, 2, 640]"},
        {[] {
             TdtModelInference::normalizeDecoderProjection(*array({1, 3, 7}), nullptr);
         },
         "Decoder projection hidden size mismatch: [1, 3, 7]"},
        {[] {
             TdtModelInference::normalizeDecoderProjection(*array({1, 640, 1}, MLMultiArrayDataType::float16), nullptr);
         },
         "Unsupported decoder projection type: float16"},
        {[&] {
             TdtModelInference::normalizeDecoderProjection(*middle, array({1, 640, 2}));
         },
         "Prepared decoder step shape mismatch: 1x640x2"},
    };
    for (const auto& [work, message] : cases)
        EXPECT_EQ(processingFailure(work), message);
}

TEST(TdtModelInferenceTest, ExtractsTopKArraysThroughStrides) {
    // Every second element of the storage: a reader that ignores the strides reads the padding.
    std::vector<std::int32_t> storage{1, -1, 2, -1, 3, -1};
    const auto strided =
        std::make_shared<MLMultiArray>(storage.data(), Shape{3}, MLMultiArrayDataType::int32, Shape{2});
    // An absent output or one that is no array gives an empty optional, while an array of the
    // wrong element type throws. The 65552 in the messages is the numeric value of the float16
    // type.
    const MLDictionaryFeatureProvider outputs({{"ids", MLFeatureValue(strided)},
                                               {"half", MLFeatureValue(array({2}, MLMultiArrayDataType::float16))},
                                               {"number", MLFeatureValue::fromInt64(1)}});
    EXPECT_EQ(TdtModelInference::extractInt32Array(outputs, "ids"), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(TdtModelInference::extractInt32Array(outputs, "missing").has_value());
    EXPECT_FALSE(TdtModelInference::extractFloat32Array(outputs, "number").has_value());
    EXPECT_EQ(processingFailure([&] { TdtModelInference::extractFloat32Array(outputs, "half"); }),
              "Expected Float32 for half, got 65552");
    EXPECT_EQ(processingFailure([&] { TdtModelInference::extractInt32Array(outputs, "half"); }),
              "Expected Int32 for half, got 65552");
}

// Joint models made of constant outputs, to drive every branch of the output contract.
class JointContractTest : public ::testing::Test {
protected:
    // Builds a joint model with constant outputs, so the decision is known in advance. extraValues
    // is pasted into the middle of a JSON object and must therefore begin with a comma. One token
    // value is written for the shape {1, 1, 1} and two for other shapes, so those need two
    // elements.
    std::shared_ptr<const MLModel> joint(const std::string& extraOutputs, const std::string& extraValues,
                                         std::vector<std::int64_t> tokenIdShape = {1, 1, 1}) {
        auto model = testsupport::FakeModel("constant")
                         .input("encoder_step", "float32", {1, 8, 1})
                         .input("decoder_step", "float32", {1, 640, 1})
                         .output("token_id", "int32", tokenIdShape)
                         .output("token_prob", "float32", {1, 1, 1})
                         .output("duration", "int32", {1, 1, 1});
        if (!extraOutputs.empty()) model.outputJson(extraOutputs);
        const std::string tokenValue = tokenIdShape == std::vector<std::int64_t>{1, 1, 1} ? "7" : "[7, 8]";
        model.parameters(R"({"values": {"token_id": )" + tokenValue + R"(, "token_prob": 0.5, "duration": 2)" +
                         extraValues + "}}");
        // The counter gives each model its own name, since one test may write several into the
        // same directory.
        return MLModel::load(model.writeCompiled(dir_.path(), "Joint" + std::to_string(++count_)));
    }

    // Runs one joint step on frame 2 of a four-frame encoder output with a hidden size of 8. The
    // call gets the encoder step's raw pointer together with its stride, because an aligned array
    // may have gaps between its hidden elements.
    TdtJointDecision run(const MLModel& model, bool needsTopK) {
        auto encoder = array({1, 8, 4});
        const EncoderFrameView view(encoder, 4, 8);
        auto encoderStep = ANEMemoryUtils::createAlignedArray({1, 8, 1}, MLMultiArrayDataType::float32, true);
        auto decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
        const ReusableJointInputProvider provider(encoderStep, decoderStep);
        // One buffer of a single element for each output: token, probability and duration. A model
        // output of another shape does not fit, which RefusesBrokenDecisions relies on.
        const TdtModelInference::JointBackings backings{array({1, 1, 1}, MLMultiArrayDataType::int32), array({1, 1, 1}),
                                                        array({1, 1, 1}, MLMultiArrayDataType::int32)};
        TdtModelInference inference;
        auto decision = inference.runJointPrepared(view, 2, model, static_cast<float*>(encoderStep->dataPointer()),
                                                   encoderStep->strides()[1], provider, backings, needsTopK);
        // Reads the caller's buffer next to the decision, which shows that the model's token was
        // written there.
        EXPECT_EQ(backings.tokenId->value(0), decision.token);
        return decision;
    }

    testsupport::TempDir dir_;
    int count_ = 0;
};

TEST_F(JointContractTest, ReadsDecisionAndTopKPairs) {
    // Asking for top-K from a model that has none is no error; both optionals stay empty.
    const auto plain = run(*joint("", ""), true);
    EXPECT_EQ(plain.token, 7);
    EXPECT_EQ(plain.probability, 0.5f);
    EXPECT_EQ(plain.durationBin, 2);
    EXPECT_FALSE(plain.topKIds || plain.topKLogits);

    const auto ids = R"({"name": "top_k_ids", "dataType": "int32", "shape": [5]})";
    const auto logits4 = R"({"name": "top_k_logits", "dataType": "float32", "shape": [4]})";
    const auto logits5 = R"({"name": "top_k_logits", "dataType": "float32", "shape": [5]})";
    const auto paired = MLModel::load(testsupport::FakeModel("constant")
                                          .input("encoder_step", "float32", {1, 8, 1})
                                          .input("decoder_step", "float32", {1, 640, 1})
                                          .output("token_id", "int32", {1, 1, 1})
                                          .output("token_prob", "float32", {1, 1, 1})
                                          .output("duration", "int32", {1, 1, 1})
                                          .outputJson(ids)
                                          .outputJson(logits5)
                                          .parameters(R"({"values": {"token_id": 7, "token_prob": 0.5, "duration": 2,
                                               "top_k_ids": [1, 2, 3, 4, 5], "top_k_logits": [5, 4, 3, 2, 1]}})")
                                          .writeCompiled(dir_.path(), "Paired"));
    const auto withTopK = run(*paired, true);
    EXPECT_EQ(withTopK.topKIds, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(withTopK.topKLogits, (std::vector<float>{5, 4, 3, 2, 1}));
    // This model offers the pair, but without needsTopK the ids stay empty.
    EXPECT_FALSE(run(*paired, false).topKIds.has_value());

    // Ids without logits are refused, so that half a pair is not taken for a model without top-K.
    EXPECT_EQ(processingFailure([&] { run(*joint(ids, R"(, "top_k_ids": [1, 2, 3, 4, 5])"), true); }),
              "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    const auto mismatched = MLModel::load(testsupport::FakeModel("constant")
                                              .input("encoder_step", "float32", {1, 8, 1})
                                              .input("decoder_step", "float32", {1, 640, 1})
                                              .output("token_id", "int32", {1, 1, 1})
                                              .output("token_prob", "float32", {1, 1, 1})
                                              .output("duration", "int32", {1, 1, 1})
                                              .outputJson(ids)
                                              .outputJson(logits4)
                                              .parameters(R"({"values": {"token_id": 7, "token_prob": 0.5,
                                                 "duration": 2, "top_k_ids": [1, 2, 3, 4, 5],
                                                 "top_k_logits": [4, 3, 2, 1]}})")
                                              .writeCompiled(dir_.path(), "Mismatched"));
    EXPECT_EQ(processingFailure([&] { run(*mismatched, true); }), "Joint decision top-K length mismatch: 5 vs 4");
}

// Outputs that do not fit their [1, 1, 1] backings are refused by the runtime before the
// decision is read; either way the call fails cleanly.
TEST_F(JointContractTest, RefusesBrokenDecisions) {
    // Two token values meet a backing with room for one. The exception type is left open in both
    // checks, since the failure may come from the runtime and not from the code that reads the
    // decision.
    EXPECT_ANY_THROW(run(*joint("", "", {1, 2}), false));
    // This model declares no duration output at all, though a backing for it is still passed.
    const auto missingDuration = MLModel::load(testsupport::FakeModel("constant")
                                                   .input("encoder_step", "float32", {1, 8, 1})
                                                   .input("decoder_step", "float32", {1, 640, 1})
                                                   .output("token_id", "int32", {1, 1, 1})
                                                   .output("token_prob", "float32", {1, 1, 1})
                                                   .parameters(R"({"values": {"token_id": 7, "token_prob": 0.5}})")
                                                   .writeCompiled(dir_.path(), "NoDuration"));
    EXPECT_ANY_THROW(run(*missingDuration, false));
}

} // namespace
} // namespace norvox
