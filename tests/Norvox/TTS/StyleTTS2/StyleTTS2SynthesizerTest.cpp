/*
 * Runs the synthesizer against fake model stages that record their inputs, so assertions can look
 * at what one stage hands to the next as well as at the audio. A test builds a synthesizer with
 * make, which writes bundles, loads them and clears the call log, then synthesizes and reads the
 * log back by stage and input name. The log is static state shared by synthesizers, so it has to
 * be cleared before a check that nothing ran. The checks cover alignment, token buckets, seeded
 * noise, style weights, tail trimming and the reported errors.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/StyleTTS2Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <numeric>

using norvox::StyleTTS2Error;
using norvox::StyleTTS2ModelStore;
using norvox::StyleTTS2Synthesizer;
using testsupport::thrown;
using testsupport::styletts2::CallLog;
using testsupport::styletts2::FakeOptions;
using Ids = std::vector<std::int32_t>;

namespace {

// A synthesizer over fake stage bundles written straight into a models root, so no hub is needed.
class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // The counter gives each call its own root (models1, models2 and so on), so bundles written
    // with other options earlier in the same test are not picked up.
    StyleTTS2Synthesizer make(const FakeOptions& options = {}) {
        const auto root = home.path() / ("models" + std::to_string(++roots));
        testsupport::styletts2::writeBundles(root / "styletts2", options);
        auto store = std::make_shared<StyleTTS2ModelStore>(root, platform::coreml::MLComputeUnits::all);
        store->loadIfNeeded();
        // Clearing after the load leaves just the calls made by synthesis in the log.
        CallLog::reset();
        return StyleTTS2Synthesizer(store);
    }
    std::vector<float> run(const StyleTTS2Synthesizer& synthesizer, const Ids& ids, float alpha = 0.3f,
                           float beta = 0.7f, std::uint64_t seed = 5) {
        return synthesizer.synthesize(ids, mel, 2, alpha, beta, seed);
    }
    // The caller must keep from + count within the vector, because iterator arithmetic has no
    // bounds check.
    static std::vector<double> slice(const std::vector<double>& values, std::size_t from, std::size_t count) {
        return {values.begin() + static_cast<std::ptrdiff_t>(from),
                values.begin() + static_cast<std::ptrdiff_t>(from + count)};
    }
    // Float to double is exact, so generated noise can be compared with logged doubles by plain
    // equality.
    static std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

    testsupport::TempHome home;
    testsupport::LogCapture log;
    // 80 bands × 2 frames = 160 values, matching the frame count of 2 that run passes.
    std::vector<float> mel = std::vector<float>(160, 0.5f);
    int roots = 0;
};

// Ids count up from 1, so none of them equals the 0 used as padding; a count of 0 gives an empty
// list.
Ids tokens(std::size_t count) {
    Ids ids(count);
    std::iota(ids.begin(), ids.end(), 1);
    return ids;
}

} // namespace

TEST_F(StyleTTS2SynthesizerTest, StagesRunInOrderOnAlignedFeatures) {
    const auto synthesizer = make({.frames = {2, 1, 3}});
    const auto audio = run(synthesizer, {7, 8, 9});
    EXPECT_EQ(CallLog::calls(), (std::vector<std::string>{"text_encoder", "bert57", "ref_encoder", "sampler57",
                                                          "duration", "f0n", "decoder_pre", "decoder"}));
    EXPECT_TRUE(log.contains("StyleTTS2 alignment: 3 tokens → 6 frames"));
    // The six frames yield 300 samples each, and the last 50 are cut: 1800 - 50 = 1750.
    EXPECT_EQ(audio.size(), 300u * 6 - 50);

    // The text encoder sees the bare ids; BERT the ids padded to 57 with a matching mask.
    EXPECT_EQ(CallLog::input("text_encoder", "tokens").values, (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(CallLog::input("text_encoder", "input_lengths").values, (std::vector<double>{3}));
    const auto bertTokens = CallLog::input("bert57", "tokens").values;
    ASSERT_EQ(bertTokens.size(), 57u);
    EXPECT_EQ(slice(bertTokens, 0, 4), (std::vector<double>{7, 8, 9, 0}));
    // 7 + 8 + 9 = 24, so the 54 padded positions add nothing to the sum.
    EXPECT_EQ(std::accumulate(bertTokens.begin(), bertTokens.end(), 0.0), 24.0);
    const auto mask = CallLog::input("bert57", "attention_mask").values;
    EXPECT_EQ(std::accumulate(mask.begin(), mask.end(), 0.0), 3.0);
    EXPECT_EQ(slice(mask, 2, 2), (std::vector<double>{1, 0}));

    // d_en cropped to three positions, channel-major.
    const auto dEn = CallLog::input("duration", "d_en");
    EXPECT_EQ(dEn.shape, (std::vector<std::int64_t>{1, 5, 3}));
    // Offset 3 is the start of channel 1 only if the rows were cut to three positions; with the
    // padded width of 57 it would land on padding in channel 0.
    EXPECT_EQ(slice(dEn.values, 3, 3), (std::vector<double>{17, 18, 19}));

    // Text features expanded over the frames 2 1 3 and shifted one frame: t0 t0 t0 t1 t2 t2.
    const auto asr = CallLog::input("decoder_pre", "asr");
    EXPECT_EQ(asr.shape, (std::vector<std::int64_t>{1, 4, 6}));
    // Unshifted, the frames would read t0 t0 t1 t2 t2 t2; the shift repeats the first frame and
    // drops the last. Offset 6 skips channel 0.
    EXPECT_EQ(slice(asr.values, 6, 6), (std::vector<double>{1007, 1007, 1007, 1008, 1009, 1009}));
    // Prosody: d of token t is d_en(0, t) + channel, transposed to channels × frames.
    const auto en = CallLog::input("f0n", "en");
    EXPECT_EQ(en.shape, (std::vector<std::int64_t>{1, 2, 6}));
    EXPECT_EQ(slice(en.values, 6, 6), (std::vector<double>{8, 8, 8, 9, 10, 10}));
    // For six frames the decoder gets 12 steps of x_pre, two per frame, and 24 of har_source, four
    // per frame.
    EXPECT_EQ(CallLog::input("decoder", "x_pre").shape, (std::vector<std::int64_t>{1, 512, 12}));
    EXPECT_EQ(CallLog::input("decoder", "har_source").shape, (std::vector<std::int64_t>{1, 1, 24}));
}

TEST_F(StyleTTS2SynthesizerTest, LongerUtterancesUseTheirBucketAndTooLongOnesRunNothing) {
    const auto synthesizer = make();
    // 58 is the first count that no longer fits the 57 bucket, so both bucketed stages have to
    // move to 64.
    run(synthesizer, tokens(58));
    const auto calls = CallLog::calls();
    EXPECT_EQ(calls[1], "bert64");
    EXPECT_EQ(calls[3], "sampler64");
    const auto mask = CallLog::input("bert64", "attention_mask").values;
    ASSERT_EQ(mask.size(), 64u);
    // Index 57 holds the 58th and last real token, followed by six padded positions.
    EXPECT_EQ(slice(mask, 57, 7), (std::vector<double>{1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(CallLog::input("sampler64", "embedding").shape, (std::vector<std::int64_t>{1, 64, 3}));

    // Without this reset the calls of the 58-token run would still be logged and the emptiness
    // check below would fail.
    CallLog::reset();
    const auto tooMany = thrown<StyleTTS2Error>([&] { run(synthesizer, tokens(257)); });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->errorCase(), StyleTTS2Error::Case::noBucketAvailable);
    EXPECT_EQ(tooMany->tokenCount(), 257);
    EXPECT_TRUE(CallLog::calls().empty());
}

TEST_F(StyleTTS2SynthesizerTest, TheSeedFixesTheNoiseAndTheWeightsPickTheStyle) {
    const auto synthesizer = make();
    const auto first = run(synthesizer, {1, 2}, 0.3f, 0.7f, 11);
    const auto noise = CallLog::input("sampler57", "noise_init").values;
    const auto auxiliary = CallLog::input("sampler57", "noises_aux").values;
    // One generator supplies both tensors, so the order of draws matters: 256 values of initial
    // noise first, then 1024 auxiliary ones.
    norvox::StyleTTS2NoiseSource source(11);
    EXPECT_EQ(noise, widened(source.nextGaussianArray(256)));
    EXPECT_EQ(auxiliary, widened(source.nextGaussianArray(1024)));
    // Repeating the seed on the same synthesizer must give identical audio, which requires the
    // generator to restart on each call instead of carrying on from the previous one.
    EXPECT_EQ(run(synthesizer, {1, 2}, 0.3f, 0.7f, 11), first);
    EXPECT_EQ(CallLog::input("sampler57", "noise_init").values, noise);
    EXPECT_NE(run(synthesizer, {1, 2}, 0.3f, 0.7f, 12), first);

    // Weights 1 keep the sampled style (the fake samples the initial noise), 0 the reference's.
    run(synthesizer, {1, 2}, 1, 1, 11);
    // The 256 style values split in half: the first 128 go to the decoder as ref, the last 128 to
    // the duration stage as s.
    EXPECT_EQ(CallLog::input("decoder", "ref").values, slice(noise, 0, 128));
    EXPECT_EQ(CallLog::input("duration", "s").values, slice(noise, 128, 128));
    run(synthesizer, {1, 2}, 0, 0, 11);
    // The reference style rises by 0.001 per index from 0.5, so index 1 gives 0.501, and the first
    // value of s, index 128 of the whole, gives 0.628.
    const auto reference = CallLog::input("decoder", "ref").values;
    EXPECT_FLOAT_EQ(static_cast<float>(reference[1]), 0.5f + 0.001f);
    EXPECT_FLOAT_EQ(static_cast<float>(CallLog::input("duration", "s").values[0]), 0.5f + 0.128f);
}

TEST_F(StyleTTS2SynthesizerTest, TheTailIsTrimmed) {
    // Audio shorter than the 50-sample tail, or exactly as long, must come out empty, with no
    // wrap-around in the subtraction.
    EXPECT_TRUE(run(make({.decoderSamples = 49}), {1}).empty());
    EXPECT_TRUE(run(make({.decoderSamples = 50}), {1}).empty());
    EXPECT_EQ(run(make({.decoderSamples = 1000}), {1}).size(), 950u);
}

TEST_F(StyleTTS2SynthesizerTest, OutputsOfTheWrongSizeAndFailingStagesAreNamed) {
    struct Case {
        FakeOptions options;
        std::size_t tokenCount;
        StyleTTS2Error::Case error;
        std::string stage;
    };
    // Sizes are one step off what the stage must deliver, such as 255 style values for 256 or 56
    // positions for the 57 bucket. Stage names in errors differ from the bundle roles: role
    // decoder is reported as decoder_upsample, and bert carries no bucket number even when 60
    // tokens select the 64 one.
    const std::vector<Case> cases{
        {{.samplerValues = 255}, 3, StyleTTS2Error::Case::invalidTensorShape, "fused_diffusion_sampler"},
        {{.decoderPreChannels = 256}, 3, StyleTTS2Error::Case::invalidTensorShape, "decoder_pre"},
        {{.dEnPositions = 56}, 3, StyleTTS2Error::Case::invalidTensorShape, "bert.d_en"},
        {{.failingRole = "decoder"}, 3, StyleTTS2Error::Case::inferenceFailed, "decoder_upsample"},
        {{.failingRole = "bert"}, 60, StyleTTS2Error::Case::inferenceFailed, "bert"},
        {{}, 0, StyleTTS2Error::Case::invalidTensorShape, "text_encoder"},
    };
    for (const auto& c : cases) {
        const auto synthesizer = make(c.options);
        const auto error = thrown<StyleTTS2Error>([&] { run(synthesizer, tokens(c.tokenCount)); });
        // Stops before the error is dereferenced, and prints the stage to tell which case of the
        // loop failed.
        ASSERT_TRUE(error) << c.stage;
        EXPECT_EQ(error->errorCase(), c.error) << c.stage;
        EXPECT_EQ(error->stage(), c.stage);
    }

    // 60 tokens select the 64 bucket. 128 positions would hold them, yet the length must match
    // exactly, while the channel count is left open as C.
    const auto wide = make({.dEnChannels = 512, .dEnPositions = 128});
    EXPECT_EQ(testsupport::failureOf<StyleTTS2Error>([&] { run(wide, tokens(60)); }),
              "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 512, 128]");
    const auto failing = make({.failingRole = "decoder"});
    // rfind with position 0 returns 0 only when the message starts with this prefix; the text
    // after it is left unpinned.
    EXPECT_EQ(testsupport::failureOf<StyleTTS2Error>([&] {
                  run(failing, {1});
              }).rfind("StyleTTS2 decoder_upsample inference failed: ", 0),
              0u);

    // A mel that is not 80 bands × its frame count never reaches the reference encoder.
    const auto synthesizer = make();
    // 150 values cannot fill 80 × 2 = 160; synthesize is called directly because run passes the
    // fixture's mel.
    const auto shortMel = thrown<StyleTTS2Error>(
        [&] { synthesizer.synthesize(Ids{1}, std::vector<float>(150, 0.0f), 2, 0.3f, 0.7f, 1); });
    ASSERT_TRUE(shortMel);
    EXPECT_EQ(shortMel->stage(), "ref_encoder");
    // The store is built but loadIfNeeded is never called on it, so synthesis has no models to
    // use.
    const StyleTTS2Synthesizer unloaded(
        std::make_shared<StyleTTS2ModelStore>(home.path(), platform::coreml::MLComputeUnits::all));
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { run(unloaded, {1}); })->errorCase(), StyleTTS2Error::Case::notInitialized);
}
