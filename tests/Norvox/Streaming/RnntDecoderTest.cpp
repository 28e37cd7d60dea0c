/*
 * Drives RnntDecoder over scripted encoder frames, with fake prediction, joint and fused models. A
 * script entry says which tokens a frame yields; the decoder keeps its last token and the h and c
 * states from one call to the next, so a test resets them where it needs a fresh start. The fakes
 * make that state readable: h counts the steps that emitted a token, and c holds the token fed to
 * the latest of them. FakeCallLog counts model runs, which shows work that the result alone would
 * hide.
 */
#include "Norvox/Streaming/RnntDecoder.hpp"
#include "Norvox/Streaming/RnntDecoderError.hpp"
#include "tests/support/EouFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

namespace eou = testsupport::eou;
using eou::FakeCallLog;
using eou::FrameCode;
using platform::coreml::MLModel;
using Frames = std::vector<std::optional<FrameCode>>;

constexpr std::optional<FrameCode> silence = std::nullopt;
// A second id puts two tokens on one frame: token(7, 9) yields 7 and then 9.
FrameCode token(int id, std::optional<int> second = std::nullopt) { return {id, second}; }

// The fake prediction network, joint and fused model of one bundle, loaded from a temporary folder.
class RnntDecoderTest : public ::testing::Test {
protected:
    // The call counts are static and outlive a test, so they start from zero here.
    void SetUp() override { FakeCallLog::reset(); }

    RnntDecoder::Model load(const testsupport::FakeModel& model, const std::string& name) {
        return MLModel::load(model.writeCompiled(folder.path(), name));
    }
    RnntDecoder decoder(const eou::EouBundleSpec& spec = {}, bool fused = false) {
        eou::registerEouFakeKinds();
        return RnntDecoder(load(eou::decoderModel(spec), "decoder"), load(eou::jointModel(spec), "joint"),
                           fused ? load(eou::fusedModel(spec), "fused") : nullptr);
    }
    static DecodeResult decode(RnntDecoder& decoder, const Frames& frames, int skip = 0,
                               std::optional<int> limit = std::nullopt) {
        return decoder.decodeWithEOU(*eou::scriptedEncoderOutput(frames), 0, skip, limit);
    }

    testsupport::TempDir folder;
};

TEST_F(RnntDecoderTest, EmitsTokensWithTheirChunkFrames) {
    auto rnnt = decoder();
    const auto result = decode(rnnt, {token(5), silence, token(7, 9), token(8)});
    // Two tokens on frame 2 share its index; the frame after them is decoded again from its start.
    EXPECT_EQ(result, (DecodeResult{{5, 7, 9, 8}, {0, 2, 2, 3}, false}));
    EXPECT_EQ(rnnt.lastToken(), 8);
    // Four emitting steps advanced the state, the last one on the token before 8; frames 0, 1
    // and 3 end with a blank step each.
    EXPECT_EQ(rnnt.hState().value(0), 4.0);
    EXPECT_EQ(rnnt.cState().value(0), 9.0);
    // Joint runs per frame: 5 and a blank, a blank, 7 and 9, 8 and a blank, so 2 + 1 + 2 + 2 = 7.
    // Frame 2 is left after its second token without a blank step.
    EXPECT_EQ(FakeCallLog::jointRuns(), 7);
}

TEST_F(RnntDecoderTest, FrameRangeAndTimeOffset) {
    auto rnnt = decoder();
    const Frames frames{token(1), token(2), token(3)};
    struct Case {
        int skip;
        std::optional<int> limit;
        std::vector<int> tokens;
    };
    // The limit is an end index and not a count after the skip: skip 2 with limit 1 leaves
    // nothing. A limit of 99 is cut to the three frames present.
    for (const auto& [skip, limit, tokens] : {Case{0, 99, {1, 2, 3}}, Case{1, std::nullopt, {2, 3}}, Case{0, 2, {1, 2}},
                                              Case{0, 0, {}}, Case{3, std::nullopt, {}}, Case{2, 1, {}}}) {
        rnnt.resetState();
        FakeCallLog::reset();
        EXPECT_EQ(decode(rnnt, frames, skip, limit).tokenIds, tokens) << skip;
        // An empty range must return before running a model.
        if (tokens.empty()) {
            EXPECT_EQ(FakeCallLog::decoderRuns() + FakeCallLog::jointRuns(), 0);
        }
    }
    rnnt.resetState();
    const auto early = rnnt.decodeWithEOU(*eou::scriptedEncoderOutput(frames), 0, 0, std::nullopt);
    rnnt.resetState();
    // The time offset does not reach the result: frame indices stay relative to the chunk.
    EXPECT_EQ(rnnt.decodeWithEOU(*eou::scriptedEncoderOutput(frames), 4096, 0, std::nullopt), early);
}

TEST_F(RnntDecoderTest, EndOfUtteranceStopsTheChunkAndKeepsTheState) {
    auto rnnt = decoder();
    // The signal itself is neither returned as a token nor stored as the last one, and h stays 0.
    EXPECT_EQ(decode(rnnt, {token(eou::eouToken), token(5)}), (DecodeResult{{}, {}, true}));
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(rnnt.hState().value(0), 0.0);

    // After a token, the signal returns what came before it; frame 2 is never decoded.
    EXPECT_EQ(decode(rnnt, {token(5), token(eou::eouToken), token(6)}), (DecodeResult{{5}, {0}, true}));
    EXPECT_EQ(rnnt.lastToken(), 5);
    // One step emitted a token (5); the step that met the signal left h at 1.
    EXPECT_EQ(rnnt.hState().value(0), 1.0);
}

TEST_F(RnntDecoderTest, BlanksLeaveTheStateAlone) {
    auto rnnt = decoder();
    decode(rnnt, {token(5)});
    const auto h = rnnt.hState().value(0);
    EXPECT_EQ(decode(rnnt, {silence, token(eou::blankToken), silence}).tokenIds, std::vector<int>{});
    EXPECT_EQ(rnnt.lastToken(), 5);
    EXPECT_EQ(rnnt.hState().value(0), h);
    EXPECT_EQ(rnnt.cState().value(0), RnntDecoder::blankId); // the input of the step that emitted 5
}

TEST_F(RnntDecoderTest, StateCarriesAcrossChunksUntilReset) {
    auto rnnt = decoder();
    EXPECT_EQ(decode(rnnt, {token(5)}).tokenIds, std::vector<int>{5});
    // The joint sees the last token of the previous chunk: the same token on the next frame is no new token.
    EXPECT_EQ(decode(rnnt, {token(5)}).tokenIds, std::vector<int>{});
    // Clearing the last token is what lets 5 be emitted again below.
    rnnt.resetState();
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(rnnt.hState().value(0), 0.0);
    EXPECT_EQ(decode(rnnt, {token(5)}).tokenIds, std::vector<int>{5});
}

TEST_F(RnntDecoderTest, ReadsTheEncoderThroughItsStrides) {
    auto rnnt = decoder();
    const Frames frames{token(3), silence, token(4, 6)};
    const auto packed = decode(rnnt, frames);
    rnnt.resetState();
    // The same script in another memory layout: reading it as if packed would pick up the wrong
    // values.
    EXPECT_EQ(rnnt.decodeWithEOU(*eou::scriptedEncoderOutput(frames, 16, true), 0, 0, std::nullopt), packed);
    EXPECT_EQ(packed.tokenIds, (std::vector<int>{3, 4, 6}));
}

TEST_F(RnntDecoderTest, ALongerDecoderOutputFeedsItsLastFrame) {
    eou::EouBundleSpec spec;
    spec.decoderFrames = 2; // [1, 640, 2]: the fake joint refuses the first frame
    auto rnnt = decoder(spec);
    EXPECT_EQ(decode(rnnt, {token(5), token(6)}).tokenIds, (std::vector<int>{5, 6}));
}

TEST_F(RnntDecoderTest, FusedModelRunsOneDispatchPerStep) {
    auto rnnt = decoder({}, true);
    EXPECT_TRUE(rnnt.usesFusedModel());
    EXPECT_EQ(decode(rnnt, {token(5), silence, token(7, 9)}), (DecodeResult{{5, 7, 9}, {0, 2, 2}, false}));
    // 2 runs for frame 0 (5, blank), 1 for frame 1 and 2 for frame 2 (7, 9). A fused run stands
    // for a prediction and a joint run, so the separate counters stay 0.
    EXPECT_EQ(FakeCallLog::fusedRuns(), 5);
    EXPECT_EQ(FakeCallLog::decoderRuns() + FakeCallLog::jointRuns(), 0);
    EXPECT_EQ(rnnt.hState().value(0), 3.0);
}

TEST_F(RnntDecoderTest, MissingOutputsAreNamed) {
    eou::EouBundleSpec spec;
    // Renames the joint's output, so the lookup of token_id finds nothing.
    spec.tokenOutput = "token";
    auto rnnt = decoder(spec);
    try {
        decode(rnnt, {token(5)});
        FAIL() << "decoded without token_id";
    } catch (const RnntDecoderError& error) {
        EXPECT_EQ(error.errorCase(), RnntDecoderError::Case::missingOutput);
        EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: token_id");
    }
    // The failed step must not leave a token behind.
    EXPECT_EQ(rnnt.lastToken(), RnntDecoder::blankId);
}

TEST_F(RnntDecoderTest, RefusesOutputsItCannotUse) {
    // Builds a joint that answers with one fixed value; for the first case the parameters read
    // {"values": {"token_id": 2.5}}.
    const auto constant = [&](const std::string& name, const std::string& output, const std::string& type,
                              std::vector<std::int64_t> shape, const std::string& value) {
        return load(testsupport::FakeModel("constant")
                        .input("encoder_step", "float32", {1, 16, 1})
                        .input("decoder_step", "float32", {1, 640, 1})
                        .output(output, type, std::move(shape))
                        .parameters(R"({"values": {")" + output + R"(": )" + value + "}}"),
                    name);
    };
    eou::registerEouFakeKinds();
    const auto prediction = load(eou::decoderModel({}), "decoder");
    struct Case {
        RnntDecoder::Model joint;
        const char* message;
    };
    // 2.5 is not a whole number and 1e12 does not fit a 32-bit int, so neither can become a token
    // id.
    for (const auto& [joint, message] :
         {Case{constant("fraction", "token_id", "float32", {1}, "2.5"), "RNNT decoder cannot use token_id: element 0"},
          Case{constant("huge", "token_id", "float32", {1}, "1e12"), "RNNT decoder cannot use token_id: element 0"}}) {
        RnntDecoder rnnt(prediction, joint);
        try {
            decode(rnnt, {token(5)});
            ADD_FAILURE() << message;
        } catch (const RnntDecoderError& error) {
            EXPECT_EQ(error.errorCase(), RnntDecoderError::Case::invalidTensor);
            EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
        }
    }
    RnntDecoder rnnt(prediction, load(eou::jointModel({}), "joint"));
    // A two-dimensional array is refused as encoder output; the test leaves open which error case
    // is raised.
    EXPECT_THROW(
        rnnt.decodeWithEOU(platform::coreml::MLMultiArray({1, 16}, platform::coreml::MLMultiArrayDataType::float32), 0,
                           0, std::nullopt),
        RnntDecoderError);
}

} // namespace
} // namespace norvox
