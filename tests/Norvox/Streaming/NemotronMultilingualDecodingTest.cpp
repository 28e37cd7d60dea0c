/*
 * Drives the manager's two decoders over scripted frames: decodeFrames, which steps token by
 * token, and runSpeculativeBlankDecodeV2, which checks a window of frames for blanks in one
 * batched joint run. Each test writes a variant of fake models to disk, loads it and feeds arrays
 * in which a frame carries the tokens it should produce. Results are read from the token list, the
 * hypothesis, the manager's output and counters, and nemoml::CallLog, which tells which models
 * ran. That log is shared by all managers, so it must be reset before runs are counted.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Environment.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"

#include <set>

namespace nemomltest {
namespace {

using platform::Environment;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Script = std::vector<std::pair<std::int64_t, std::int64_t>>; // per frame: first token, count

// Frames of a script as [1, width, T] ("encoded") or, with `frameMajor`, [1, T, width]
// ("encoder_proj"); `strided` lays the storage out transposed, `type` may be float16.
std::shared_ptr<MLMultiArray> frames(const Script& script, std::int64_t width, bool frameMajor,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32, bool strided = false) {
    // A script entry such as {4, 2} stands for a frame that yields 4, then 5, then blank; {-1, 0}
    // is blank at once. First token and count go into features 0 and 1 of the frame, so width must
    // be at least 2.
    const auto t = static_cast<std::int64_t>(script.size());
    const MLMultiArray::Shape shape = frameMajor ? MLMultiArray::Shape{1, t, width} : MLMultiArray::Shape{1, width, t};
    auto packed = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < t; ++f) {
        const auto [first, count] = script[static_cast<std::size_t>(f)];
        packed->setValue(frameMajor ? std::vector<std::int64_t>{0, f, 0} : std::vector<std::int64_t>{0, 0, f},
                         static_cast<double>(first));
        packed->setValue(frameMajor ? std::vector<std::int64_t>{0, f, 1} : std::vector<std::int64_t>{0, 1, f},
                         static_cast<double>(count));
    }
    if (!strided && type == MLMultiArrayDataType::float32) return packed;
    // Anything but float16 is sized at 4 bytes an element, so float16 and float32 are the types
    // this helper can build.
    const auto elementSize = type == MLMultiArrayDataType::float16 ? 2 : 4;
    auto* storage = new std::byte[static_cast<std::size_t>(shape[1] * shape[2] * elementSize)];
    // The strided form puts element (0, i, j) at i + j * shape[1]. With a width of 1024 and 6
    // frames, feature 1 of frame 2 sits at 2049, where the packed layout has it at 8. Code that
    // ignores the strides would therefore read the wrong values.
    const MLMultiArray::Shape strides =
        strided ? MLMultiArray::Shape{shape[1] * shape[2], 1, shape[1]} : MLMultiArray::packedStrides(shape);
    // The array takes over the raw storage, and the deleter has to match the new[] above.
    auto array = std::make_shared<MLMultiArray>(storage, shape, type, strides,
                                                [](void* bytes) { delete[] static_cast<std::byte*>(bytes); });
    // Copying goes by element, since the source is packed float32 and the target may differ in
    // both layout and type. Small whole numbers survive the narrowing: float16 holds integers
    // exactly up to 2048.
    array->copyElements(*packed);
    return array;
}

class NemotronMultilingualDecodingTest : public NemotronMultilingualTest {
protected:
    std::unique_ptr<Manager> loaded(const Assets& assets) {
        auto manager = std::make_unique<Manager>();
        manager->loadModels(writeVariant(assets));
        // Resetting after the load keeps anything that ran during loading out of the counts a test
        // makes.
        nemoml::CallLog::reset();
        return manager;
    }
    // Copies the manager's current state arrays and last token into a hypothesis the caller owns.
    // Decoding advances that hypothesis, so a second call to start still begins from the manager's
    // own stream state.
    static Manager::Hypothesis start(const Manager& manager) {
        const auto state = manager.streamState();
        return {state.hState, state.cState, state.lastToken};
    }
    std::shared_ptr<MLMultiArray> encoded(const Script& script) const { return frames(script, spec.encoderDim, false); }
    static std::shared_ptr<MLMultiArray> projected(const Script& script,
                                                   MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        return frames(script, 640, true, type);
    }
    // The per-frame decode of a script from the manager's fresh hypothesis.
    std::vector<std::int64_t> decode(Manager& manager, const Script& script, bool withProjection = false) {
        // The hypothesis is dropped on return, so two calls on one manager do not continue each
        // other, although the manager's output and counters go on accumulating.
        auto hypothesis = start(manager);
        std::vector<std::int64_t> tokens;
        manager.decodeFrames(encoded(script), withProjection ? projected(script) : nullptr,
                             static_cast<std::int64_t>(script.size()), hypothesis, tokens);
        return tokens;
    }
    std::vector<std::int64_t> speculate(Manager& manager, const Script& script,
                                        MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        auto hypothesis = start(manager);
        std::vector<std::int64_t> tokens;
        // The decoder and batched joint are passed in explicitly, which lets other tests hand over
        // null or a model from another manager.
        const auto models = manager.models();
        manager.runSpeculativeBlankDecodeV2(encoded(script), projected(script, type),
                                            static_cast<std::int64_t>(script.size()), models.decoder,
                                            models.jointNoEncProjBatched, hypothesis, tokens);
        return tokens;
    }
    static std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
        std::vector<std::int64_t> ids;
        for (auto id = first; id <= last; ++id)
            ids.push_back(id);
        return ids;
    }
    static std::string errorText(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "<no error>";
    }
};

// A frame lasts 0.08 s, so frame 5 spans 0.4 to 0.48, and two tokens on one frame share their
// start. Five calls leave four timings because the tag 30 adds none, whereas id 200, which has no
// piece, is kept with empty text.
TEST_F(NemotronMultilingualDecodingTest, TimingsFollowTheFrameGrid) {
    auto manager = loaded({.others = {"joint"}});
    manager->appendTokenTiming(3, 0);
    manager->appendTokenTiming(4, 5);
    manager->appendTokenTiming(5, 5);
    manager->appendTokenTiming(30, 6);  // a tag: no timing
    manager->appendTokenTiming(200, 7); // no piece
    const auto timings = manager->output().accumulatedTokenTimings;
    ASSERT_EQ(timings.size(), 4u);
    EXPECT_EQ(timings[0], (norvox::TokenTiming{"\u2581w3", 3, 0.0, 0.08, 1.0f}));
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.4);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.48);
    EXPECT_EQ(timings[1].startTime, timings[2].startTime);
    EXPECT_EQ(timings[3].token, "");
    for (const auto& timing : timings)
        EXPECT_EQ(timing.confidence, 1.0f);

    const auto tokenizer = manager->tokenizer();
    EXPECT_EQ(Manager::tokenizerPiece(30, *tokenizer), "<fr>");
    EXPECT_EQ(Manager::tokenizerPiece(3, *tokenizer), "w3");
    EXPECT_EQ(Manager::tokenizerPiece(200, *tokenizer), std::nullopt);
}

TEST_F(NemotronMultilingualDecodingTest, FramesEmitUntilBlankOrTheCap) {
    auto manager = loaded({.others = {"decoder_joint"}});
    auto hypothesis = start(*manager);
    const auto before = hypothesis;
    std::vector<std::int64_t> tokens;
    // A blank must leave the hypothesis untouched. The state comparison below is by pointer, so
    // even an equal copy of the arrays would fail it.
    manager->decodeFrames(encoded({{-1, 0}}), nullptr, 1, hypothesis, tokens);
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(nemoml::CallLog::runs("decoder_joint"), 1);
    EXPECT_EQ(hypothesis.h, before.h);
    EXPECT_EQ(hypothesis.c, before.c);
    EXPECT_EQ(hypothesis.token, before.token);

    // Both frames ask for 25 tokens and are cut off at ten. The hypothesis carries over the cut,
    // so the second frame goes on with 11 instead of starting again at 1.
    manager->decodeFrames(encoded({{1, 25}, {1, 25}, {-1, 0}}), nullptr, 3, hypothesis, tokens);
    EXPECT_EQ(tokens, range(1, 20)); // ten per frame, the second frame continuing from the tenth
    EXPECT_EQ(hypothesis.token, 20);
    EXPECT_EQ(hypothesis.h->value(0), 20);
    const auto timings = manager->output().accumulatedTokenTimings;
    ASSERT_EQ(timings.size(), 20u);
    EXPECT_DOUBLE_EQ(timings[9].startTime, 0.0);
    EXPECT_DOUBLE_EQ(timings[10].startTime, 0.08);
}

// The table fixes the order of preference among the loaded models. A custom vocabulary needs
// logits to act on, so it steers away from the argmax model, which reports a token id, unless no
// logits path exists. The model without encoder projection is chosen only when the caller supplies
// that projection.
TEST_F(NemotronMultilingualDecodingTest, ChoosesThePathBeforeEachStep) {
    const Script script{{5, 1}};
    struct Case {
        std::set<std::string> assets;
        bool decoder;
        bool bias;
        bool projection;
        std::string ran;
    };
    const std::vector<Case> cases{
        {{"decoder_joint_argmax", "decoder_joint"}, true, true, false, "decoder_joint"},
        {{"decoder_joint_argmax", "decoder_joint"}, true, false, false, "decoder_joint_argmax"},
        {{"decoder_joint_argmax"}, true, true, false, "decoder_joint_argmax"}, // no joint: no logits path
        {{"decoder_joint_argmax", "joint"}, true, true, false, "joint"},
        {{"decoder_joint_noencproj", "joint"}, true, false, false, "joint"}, // no "encoder_proj"
        {{"decoder_joint_noencproj", "joint"}, true, false, true, "decoder_joint_noencproj"},
    };
    for (const auto& c : cases) {
        auto manager = loaded({.decoder = c.decoder, .others = c.assets});
        if (c.bias) manager->setCustomVocabulary({norvox::CustomVocabularyTerm("Katalog")});
        // Setting the vocabulary comes before the reset, so only the decode itself is counted.
        nemoml::CallLog::reset();
        EXPECT_EQ(decode(*manager, script, c.projection), (std::vector<std::int64_t>{5})) << c.ran;
        EXPECT_EQ(nemoml::CallLog::runs(c.ran), 2) << c.ran; // the token, then the blank
    }

    // With a bare decoder and no joint of any kind, the refusal comes before the decoder runs, as
    // the empty log shows.
    auto none = loaded({.decoder = true});
    EXPECT_EQ(errorText([&] { decode(*none, script); }),
              "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    EXPECT_TRUE(nemoml::CallLog::labels().empty());
}

TEST_F(NemotronMultilingualDecodingTest, LanguageTagsSetTheLanguageOnce) {
    auto manager = loaded({.others = {"joint"}});
    // Two tags arrive in a row, 30 and 31, and the language stays with the first. Tags remain in
    // the token ids but get no timing, so the two lists differ in length and cannot be matched by
    // index.
    EXPECT_EQ(decode(*manager, {{30, 2}, {4, 1}}), (std::vector<std::int64_t>{30, 31, 4}));
    EXPECT_EQ(manager->detectedLanguage(), "fr");
    const auto out = manager->output();
    EXPECT_EQ(out.accumulatedTokenIds, (std::vector<std::int64_t>{30, 31, 4}));
    ASSERT_EQ(out.accumulatedTokenTimings.size(), 1u);
    EXPECT_EQ(out.accumulatedTokenTimings[0].tokenId, 4);
}

TEST_F(NemotronMultilingualDecodingTest, TokenBuffersServeEveryStepUnlessDisabled) {
    const Script script{{1, 3}, {7, 1}};
    {
        // Unsetting the variable keeps the machine's own environment out of the test. The
        // enclosing block ends this override before the next one is set.
        const Environment::ScopedOverride unset("NORVOX_DISABLE_TOKEN_PREALLOC", std::nullopt);
        auto manager = loaded({.others = {"decoder_joint"}});
        // The script takes six steps: 1, 2, 3 and a blank on the first frame, then 7 and a blank
        // on the second.
        decode(*manager, script);
        std::set<MLMultiArray*> seen;
        for (const auto& array : nemoml::CallLog::tokenInputs())
            seen.insert(array.get());
        EXPECT_EQ(seen.size(), 2u); // one token and one length array for all six steps
    }
    // Being set is what disables the buffers, whatever the text says: even "0" does it. Six steps
    // with a fresh token and length array each then make 12 distinct inputs.
    const Environment::ScopedOverride disabled("NORVOX_DISABLE_TOKEN_PREALLOC", "0");
    auto manager = loaded({.others = {"decoder_joint"}});
    decode(*manager, script);
    const auto inputs = nemoml::CallLog::tokenInputs();
    std::set<MLMultiArray*> seen;
    for (const auto& array : inputs)
        seen.insert(array.get());
    EXPECT_EQ(inputs.size(), 12u);
    EXPECT_EQ(seen.size(), 12u);
}

// Each case loads a model that lacks one output and expects the message of the step that needed
// it, which shows that a missing output is reported under the path that was chosen.
TEST_F(NemotronMultilingualDecodingTest, MissingOutputsNameTheStep) {
    struct Case {
        std::string asset;
        std::string output;
        bool projection;
        std::string message;
    };
    const std::vector<Case> cases{
        {"decoder_joint_noencproj", "c_out", true, "B3+B1 fused decoder_joint_noencproj failed"},
        {"decoder_joint_argmax", "token_id", false, "Triple-fused decoder_joint_argmax failed"},
        {"decoder_joint", "h_out", false, "Fused decoder_joint failed"},
        {"joint", "logits", false, "Joint failed"},
    };
    for (const auto& c : cases) {
        std::set<std::string> others{c.asset};
        // The path without encoder projection is set up with the bare joint beside it, as in the
        // table of paths above.
        if (c.asset == "decoder_joint_noencproj") others.insert("joint");
        auto manager = loaded({.others = others, .options = {.omit = {c.output}}});
        EXPECT_EQ(errorText([&] { decode(*manager, {{2, 1}}, c.projection); }), "ASR processing failed: " + c.message);
    }
    auto noStates = loaded({.decoderStateOutputs = false, .others = {"joint"}});
    EXPECT_EQ(errorText([&] { decode(*noStates, {{2, 1}}); }), "ASR processing failed: Decoder failed");
}

TEST_F(NemotronMultilingualDecodingTest, SpeculativeWindowsSkipBlankRuns) {
    auto manager = loaded({.others = {"joint", "joint_noencproj_batched"}});
    EXPECT_TRUE(speculate(*manager, {}).empty());
    EXPECT_TRUE(nemoml::CallLog::labels().empty());

    // Twenty frames in windows of eight give 8, 8 and 4. A blank window costs one decoder run and
    // one batched joint run, so six runs replace twenty separate steps.
    const Script blanks(20, {-1, 0});
    const auto before = start(*manager);
    EXPECT_TRUE(speculate(*manager, blanks).empty());
    EXPECT_EQ(nemoml::CallLog::runs("decoder"), 3); // ⌈20 / 8⌉
    EXPECT_EQ(nemoml::CallLog::runs("joint_noencproj_batched"), 3);
    const auto counters = manager->counters();
    EXPECT_EQ(counters.specWindowsTotal, 3);
    EXPECT_EQ(counters.specWindowsAllBlank, 3);
    EXPECT_EQ(counters.specWindowsHitNonBlank, 0);
    // The caller's hypothesis is what advances; the manager's stream state keeps the same array.
    EXPECT_EQ(manager->streamState().hState, before.h);
}

TEST_F(NemotronMultilingualDecodingTest, AHitIsDrainedAndTheNextWindowFollowsIt) {
    // Windows are four rows wide here, and zeroRowToken makes an all-zero row look like token 9.
    // Rows past the last frame would thus show up as a stray 9 in the result.
    auto manager =
        loaded({.others = {"joint", "joint_noencproj_batched"}, .options = {.batchedK = 4, .zeroRowToken = 9}});
    Script script(11, {-1, 0});
    script[5] = {3, 1};
    script[9] = {12, 100}; // never blank: ten tokens at this frame
    EXPECT_EQ(speculate(*manager, script), (std::vector<std::int64_t>{3, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));
    const auto counters = manager->counters();
    // Windows at 0 (blank), 4 (hit at row 1), 6 (hit at row 3), 10 (one frame and three padding
    // rows, which would hit if they were read).
    EXPECT_EQ(counters.specWindowsTotal, 4);
    EXPECT_EQ(counters.specWindowsAllBlank, 2);
    EXPECT_EQ(counters.specWindowsHitNonBlank, 2);
    const auto timings = manager->output().accumulatedTokenTimings;
    // The times come from the absolute frame, not the row in the window: frame 5 gives 5 * 0.08 =
    // 0.4 and frame 9 gives 0.72.
    EXPECT_DOUBLE_EQ(timings.front().startTime, 0.4);
    EXPECT_DOUBLE_EQ(timings.back().startTime, 0.72);
    // The batched run already supplies the first token of a hit. Frame 5 then needs one joint run
    // to reach its blank, and frame 9 needs nine more to reach the cap of ten.
    EXPECT_EQ(nemoml::CallLog::runs("joint"), 1 + 9); // the drains of frame 5 and frame 9
}

// The same script must decode alike whether projections and logits are float32 or float16, so the
// float32 result serves as the reference.
TEST_F(NemotronMultilingualDecodingTest, HalfPrecisionDecidesAsItsValues) {
    Script script(6, {-1, 0});
    script[2] = {4, 2};
    auto single = loaded({.others = {"joint", "joint_noencproj_batched"}});
    const auto expected = speculate(*single, script);
    EXPECT_EQ(expected, (std::vector<std::int64_t>{4, 5}));
    auto half = loaded({.others = {"joint", "joint_noencproj_batched"}, .options = {.logitsType = "float16"}});
    EXPECT_EQ(speculate(*half, script, MLMultiArrayDataType::float16), expected);
    // float16 frames in the per-frame loop too.
    auto hypothesis = start(*half);
    std::vector<std::int64_t> tokens;
    // This call combines float16 with the transposed layout, so both the conversion and the
    // strides have to be respected to get 4 and 5.
    half->decodeFrames(frames(script, spec.encoderDim, false, MLMultiArrayDataType::float16, true), nullptr, 6,
                       hypothesis, tokens);
    EXPECT_EQ(tokens, expected);
}

TEST_F(NemotronMultilingualDecodingTest, EmptyLogitsAreBlankAndTheBatchFollowsK) {
    // Logits without elements have no largest entry. They count as blank, so the two scripted
    // tokens never appear.
    auto manager = loaded({.others = {"joint", "joint_noencproj_batched"}, .options = {.emptyLogits = true}});
    EXPECT_TRUE(speculate(*manager, {{4, 1}, {5, 1}}).empty());
    const auto first = manager->stepBuffers().encProjBatchReusable;
    ASSERT_TRUE(first);
    // The batch array has the full width of eight rows even though only two frames were decoded.
    EXPECT_EQ(first->shape(), (MLMultiArray::Shape{1, 8, 640}));
    speculate(*manager, {{-1, 0}});
    // A later call takes the same array again, compared by pointer. Loading a model with another
    // batch width has to replace it, or the input would keep eight rows for a joint that takes
    // four.
    EXPECT_EQ(manager->stepBuffers().encProjBatchReusable, first);
    manager->loadModels(writeVariant({.others = {"joint", "joint_noencproj_batched"}, .options = {.batchedK = 4}}));
    speculate(*manager, {{-1, 0}});
    EXPECT_EQ(manager->stepBuffers().encProjBatchReusable->shape(), (MLMultiArray::Shape{1, 4, 640}));
}

TEST_F(NemotronMultilingualDecodingTest, ABiasCanTurnABlankRowIntoAHit) {
    // The pieces must be set before loading, because the variant is written from spec. Token 0
    // then matches the start of the term "New York".
    spec.pieces = {{0, "\u2581new"}};
    auto manager = loaded({.others = {"joint", "joint_noencproj_batched"}});
    manager->setCustomVocabulary({norvox::CustomVocabularyTerm("New York", 2.0f)});
    // All frames are scripted blank, so a token can only come from the bias. The bias therefore
    // has to be applied to the batched logits before a row is judged blank.
    const auto tokens = speculate(*manager, Script(3, {-1, 0}));
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), 0);
    EXPECT_GE(manager->counters().specWindowsHitNonBlank, 1);
}

TEST_F(NemotronMultilingualDecodingTest, SpeculativeRefusalsComeBeforeAnyRun) {
    auto manager = loaded({.others = {"joint", "joint_noencproj_batched"}});
    const auto models = manager->models();
    auto hypothesis = start(*manager);
    std::vector<std::int64_t> tokens;
    const auto run = [&](const std::shared_ptr<MLMultiArray>& enc, const std::shared_ptr<MLMultiArray>& proj,
                         std::int64_t count, const Manager::Model& batched) {
        return errorText([&] {
            manager->runSpeculativeBlankDecodeV2(enc, proj, count, models.decoder, batched, hypothesis, tokens);
        });
    };
    const Script three(3, {-1, 0});
    // A projection of 320 instead of 640 features is refused. The next two checks hand over two
    // frames with a count of three, once in each input, and the message must name the input that
    // is too short.
    EXPECT_NE(run(encoded(three), frames(three, 320, true), 3, models.jointNoEncProjBatched).find("\"encoder_proj\""),
              std::string::npos);
    EXPECT_NE(
        run(encoded(three), projected(Script(2, {-1, 0})), 3, models.jointNoEncProjBatched).find("\"encoder_proj\""),
        std::string::npos);
    EXPECT_NE(run(encoded(Script(2, {-1, 0})), projected(three), 3, models.jointNoEncProjBatched).find("\"encoded\""),
              std::string::npos);
    // Here the batched joint comes from a second manager whose logits have the wrong rank, while
    // the call still goes through the first one.
    auto flat = loaded({.others = {"joint", "joint_noencproj_batched"}, .options = {.flatBatchedLogits = true}});
    EXPECT_NE(run(encoded(three), projected(three), 3, flat->models().jointNoEncProjBatched).find("rank 4"),
              std::string::npos);
    EXPECT_TRUE(nemoml::CallLog::labels().empty());
}

TEST_F(NemotronMultilingualDecodingTest, DecodeEntriesRefuseWhatTheyAreNotGiven) {
    auto manager = loaded({.others = {"joint", "joint_noencproj_batched"}});
    const auto models = manager->models();
    const Script three(3, {-1, 0});
    const auto fresh = start(*manager);
    std::vector<std::int64_t> tokens;
    // The hypothesis is taken by value, so each call starts from the same fresh state whatever the
    // one before did to it.
    const auto speculate = [&](const Manager::Array& enc, const Manager::Array& proj, const Manager::Model& decoder,
                               const Manager::Model& batched, Manager::Hypothesis hypothesis) {
        return errorText(
            [&] { manager->runSpeculativeBlankDecodeV2(enc, proj, 3, decoder, batched, hypothesis, tokens); });
    };
    const auto decode = [&](const Manager::Array& enc, Manager::Hypothesis hypothesis) {
        return errorText([&] { manager->decodeFrames(enc, nullptr, 3, hypothesis, tokens); });
    };
    const auto& batched = models.jointNoEncProjBatched;
    // Each row leaves out exactly one argument, so the message can be tied to it. An empty
    // hypothesis stands for missing decoder state.
    for (const auto& [error, missing] : std::vector<std::pair<std::string, std::string>>{
             {speculate(nullptr, projected(three), models.decoder, batched, fresh), "\"encoded\""},
             {speculate(encoded(three), nullptr, models.decoder, batched, fresh), "\"encoder_proj\""},
             {speculate(encoded(three), projected(three), nullptr, batched, fresh), "a decoder"},
             {speculate(encoded(three), projected(three), models.decoder, nullptr, fresh), "a batched joint"},
             {speculate(encoded(three), projected(three), models.decoder, batched, {}), "the decoder state"},
         }) {
        EXPECT_NE(error.find("Speculative decoding needs " + missing), std::string::npos) << error;
    }
    EXPECT_NE(decode(nullptr, fresh).find("Frame decoding needs \"encoded\""), std::string::npos);
    EXPECT_NE(decode(encoded(three), {}).find("Frame decoding needs the decoder state"), std::string::npos);
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(nemoml::CallLog::labels().empty());
}

TEST_F(NemotronMultilingualDecodingTest, SpeculativeMissingOutputsNameTheRun) {
    struct Case {
        std::set<std::string> others;
        bool decoderStates;
        nemoml::AssetOptions options;
        std::string message;
    };
    // With {3, 2} the first row is a hit, so a window runs first and a drain must follow. The
    // first two cases fail inside the window; the others fail in the drain, on whichever fused
    // model was loaded for it.
    const std::vector<Case> cases{
        {{"joint", "joint_noencproj_batched"}, false, {}, "Speculative decoder failed"},
        {{"joint", "joint_noencproj_batched"},
         true,
         {.omit = {"logits"}},
         "Speculative joint_noencproj_batched failed"},
        {{"decoder_joint_noencproj", "joint", "joint_noencproj_batched"},
         true,
         {.omit = {"c_out"}},
         "Drain B3+B1 failed"},
        {{"decoder_joint_argmax", "joint", "joint_noencproj_batched"}, true, {.omit = {"token_id"}}, "Drain B2 failed"},
        {{"decoder_joint", "joint", "joint_noencproj_batched"}, true, {.omit = {"h_out"}}, "Drain B1 failed"},
    };
    for (const auto& c : cases) {
        auto manager = loaded({.decoderStateOutputs = c.decoderStates, .others = c.others, .options = c.options});
        EXPECT_EQ(errorText([&] { speculate(*manager, {{3, 2}}); }), "ASR processing failed: " + c.message);
    }
    // The drain's bare joint without "logits" (the windows never run it).
    const auto folder = writeVariant({.others = {"joint", "joint_noencproj_batched"}});
    // Leaving "logits" out through the variant options makes the batched joint fail first, as in
    // the second case above. Overwriting only the bare joint on disk lets the window succeed and
    // moves the failure into the drain.
    nemoml::assetModel("joint", spec, {.omit = {"logits"}}).writeCompiled(folder, "joint");
    Manager bareJoint;
    bareJoint.loadModels(folder);
    EXPECT_EQ(errorText([&] { speculate(bareJoint, {{3, 2}}); }), "ASR processing failed: Drain joint failed");

    nemoml::CallLog::reset();
    auto noJoint = loaded({.others = {"joint_noencproj_batched"}});
    EXPECT_EQ(errorText([&] {
                  speculate(*noJoint, {{3, 2}});
              }),
              "ASR processing failed: Drain needs the joint model, which is not loaded");
    // The missing joint is noticed only once a hit has to be drained, so the window's two models
    // have each run once by then.
    EXPECT_EQ(nemoml::CallLog::runs("decoder"), 1);
    EXPECT_EQ(nemoml::CallLog::runs("joint_noencproj_batched"), 1);
}

} // namespace
} // namespace nemomltest
