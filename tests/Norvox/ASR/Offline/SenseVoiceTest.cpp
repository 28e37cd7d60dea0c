/*
 * Checks SenseVoice recognition from bucket choice and CTC decoding up to whole transcriptions,
 * with scripted fake models in place of real networks. The audio is built from frames that carry
 * the token they should decode to, so an expected text follows directly from the script. One group
 * of tests loads models from a temporary folder and reads back what the fakes were fed; the other
 * serves a repository through a test hub and covers download, presence checks, cache repair and
 * loading. Calls to the fakes accumulate, so assertions read the last entry right after the call
 * that made it.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Offline/SenseVoiceConfig.hpp"
#include "Norvox/ASR/Offline/SenseVoiceManager.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FrameScriptFakes.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using offlinetest::failureOf;
using platform::coreml::MLComputeUnits;
using testsupport::framescript::Frame;
using testsupport::framescript::scriptedSamples;

// Loud frames of these tokens, each token's frames repeated `repeat` times, blanks between tokens.
std::vector<float> spoken(const std::vector<int>& tokens, int repeat = 2) {
    std::vector<Frame> frames;
    for (const auto token : tokens) {
        frames.insert(frames.end(), static_cast<std::size_t>(repeat), Frame{0.4f, token});
        // The blank keeps equal neighbours apart: {5, 6, 6} becomes 5 5 _ 6 6 _ 6 6 _, which
        // collapses to 5 6 6. Without it the two sixes would merge into one.
        frames.push_back(Frame{});
    }
    return scriptedSamples(frames);
}

TEST(SenseVoiceConfigTest, BucketsAndPrecisions) {
    // A count goes to the smallest bucket that holds it: 129 no longer fits 128 and gets 256. Zero
    // and negative counts get 128. Counts above 1800 still get 1800, so the bucket can be smaller
    // than the input and the features then have to be cut.
    for (const auto& [frames, bucket] : std::vector<std::pair<int, int>>{
             {0, 128}, {-4, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}})
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    // Raw values are matched with their case, and an unknown spelling gives no value rather than a
    // default precision.
    EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("FP32"), std::nullopt);
}

TEST(SenseVoiceDecodingTest, CollapsesFramesAndSplitsTags) {
    // Repeats have to merge before the blanks (0) are dropped: 5 5 0 5 holds two tokens, 5 5 5
    // only one. Dropping blanks first would turn both into a single 5.
    EXPECT_EQ(SenseVoiceManager::collapseCtcFrames({5, 5, 0, 5}), (std::vector<int>{5, 5}));
    EXPECT_EQ(SenseVoiceManager::collapseCtcFrames({5, 5, 5}), (std::vector<int>{5}));
    EXPECT_TRUE(SenseVoiceManager::collapseCtcFrames({0, 0}).empty());

    struct Case {
        std::string raw;
        std::vector<std::string> tags;
        std::optional<std::string> language;
        std::string text;
    };
    // The language is not simply the first tag: ja is picked from second place, while A and B,
    // neither of them a language, fall back to the first. An empty tag still counts as a tag and
    // as a language. A tag that is never closed stays in the text, and removing a tag between
    // words leaves the spaces on both its sides.
    const std::vector<Case> cases{
        {"<|A|><|ja|>text", {"A", "ja"}, "ja", "text"},
        {"<|A|><|B|> text", {"A", "B"}, "A", "text"},
        {"plain words", {}, std::nullopt, "plain words"},
        {"<||>x", {""}, "", "x"},
        {"a <|X|> b", {"X"}, "X", "a  b"},
        {"<|en", {}, std::nullopt, "<|en"},
        {"line\n", {}, std::nullopt, "line\n"},
        // Every space separator next to a removed tag goes, as the token text's own trimming does.
        {"<|zh|>\u3000\u4F60\u597D\u00A0\t", {"zh"}, "zh", "\u4F60\u597D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto split = SenseVoiceManager::splitTags(c.raw);
        EXPECT_EQ(split.tags, c.tags);
        EXPECT_EQ(split.language, c.language);
        EXPECT_EQ(split.text, c.text);
    }
}

class SenseVoiceTest : public ::testing::Test {
protected:
    // The defaults 0 and 15 are the same query values that SenseVoiceManager::load feeds, which
    // the cache repair test below checks.
    std::unique_ptr<SenseVoiceManager> manager(std::int32_t language = 0, std::int32_t textNorm = 15) {
        const auto folder = testsupport::framescript::writeSenseVoiceModels(bundles.path());
        return std::make_unique<SenseVoiceManager>(
            SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16, platform::files::FileSystem::standard()),
            language, textNorm);
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    testsupport::framescript::FakeKinds kinds;
};

TEST_F(SenseVoiceTest, RecognisesTextLanguageAndTags) {
    // Language 3 comes back as the ja tag, so the result shows that the query reached the encoder
    // and was not replaced by the default 0.
    const auto detailed = manager(3)->transcribeDetailed(spoken({5, 6, 6}));
    EXPECT_EQ(detailed.text, "p5 p6 p6");
    EXPECT_EQ(detailed.language, "ja");
    EXPECT_EQ(detailed.tags, (std::vector<std::string>{"ja", "NEUTRAL", "Speech", "withitn"}));
    EXPECT_EQ(kinds.calls().languages.back(), 3);
    EXPECT_EQ(manager()->transcribe(spoken({5})), "p5");
    // Only the text norm differs from the default here: 14 turns the last tag from withitn into
    // woitn.
    EXPECT_EQ(manager(0, 14)->transcribeDetailed(spoken({5})).tags.back(), "woitn");
    EXPECT_EQ(kinds.calls().textNorms.back(), 14);

    const auto file = home.path() / "clip.wav";
    testsupport::audio::writeAudioFile(file, 16000, {spoken({7, 8})});
    EXPECT_EQ(manager()->transcribe(file), "p7 p8");
}

TEST_F(SenseVoiceTest, PadsToABucketAndCutsAt1800Frames) {
    const auto sense = manager();
    struct Case {
        std::size_t frames;
        std::int64_t bucket;
        std::int64_t length;
    };
    // 1024 frames fill their bucket exactly, while 1025 need the next one and are declared as
    // 1025, not as 1800. With 2000 frames both bucket and declared length stop at 1800. The log is
    // cleared per case because the check also demands that the warning is absent for the two
    // shorter inputs.
    for (const auto& c : {Case{1024, 1024, 1024}, Case{1025, 1800, 1025}, Case{2000, 1800, 1800}}) {
        SCOPED_TRACE(c.frames);
        log.clear();
        // The padding frames decode to a token of their own: none of them may reach the text.
        EXPECT_EQ(sense->transcribe(scriptedSamples(std::vector<Frame>(c.frames))), "");
        EXPECT_EQ(kinds.calls().encoderBuckets.back(), c.bucket);
        EXPECT_EQ(kinds.calls().encoderLengths.back(), c.length);
        EXPECT_EQ(log.contains("Audio exceeds max length; truncating 2000 \xE2\x86\x92 1800 frames"), c.frames == 2000);
    }
    // A token in the last kept frame is heard, one after it is not.
    std::vector<Frame> frames(2000);
    // Frames count from 0, so 1799 is the last of the 1800 kept and 1850 falls in the part cut
    // off.
    frames[1799] = {0.4f, 9};
    frames[1850] = {0.4f, 11};
    EXPECT_EQ(sense->transcribe(scriptedSamples(frames)), "p9");
}

TEST_F(SenseVoiceTest, RefusesFeaturesOfAnotherWidth) {
    const auto folder =
        testsupport::framescript::writeSenseVoiceModels(bundles.path() / "narrow", {.featureWidth = 559});
    SenseVoiceManager narrow(
        SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16, platform::files::FileSystem::standard()), 0,
        15);
    // The 3 in the shape is the scripted frame count: two frames of token 5 and the blank after
    // them. Only the width, 559 instead of 560, is at fault.
    EXPECT_EQ(failureOf([&] { narrow.transcribe(spoken({5})); }),
              "ASR processing failed: SenseVoice preprocessor output `features` has shape [1, 3, 559]; it needs a "
              "dense [1, T, 560]");
}

class SenseVoiceModelsTest : public offlinetest::OfflineHubTest {
protected:
    void SetUp() override {
        // The three encoders share one folder, so a test picks a precision by encoder name alone.
        for (const auto* name : {"SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32"})
            testsupport::framescript::writeSenseVoiceModels(repo.path(), {.encoderName = name});
        serve(Repo::senseVoiceSmall);
    }
    testsupport::framescript::FakeKinds kinds;
};

TEST_F(SenseVoiceModelsTest, LoadsEachEncoderOnItsComputeUnits) {
    struct Case {
        SenseVoiceEncoderPrecision precision;
        MLComputeUnits units;
    };
    // The preprocessor stays on the CPU whatever the precision; only the encoder's units change,
    // and fp32 is the one case that gets all of them.
    for (const auto& c : {Case{SenseVoiceEncoderPrecision::fp32, MLComputeUnits::all},
                          Case{SenseVoiceEncoderPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                          Case{SenseVoiceEncoderPrecision::int8, MLComputeUnits::cpuAndNeuralEngine}}) {
        const auto models = SenseVoiceModels::load(repo.path(), c.precision, platform::files::FileSystem::standard());
        EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits(), c.units);
    }
    // The int8 case runs last in the loop, and its load wrote this line.
    EXPECT_TRUE(log.contains("Loaded SenseVoice (encoder: int8, vocab: 64)"));
}

TEST_F(SenseVoiceModelsTest, DownloadsWhatIsMissingAndReadsBothVocabularyForms) {
    // The cache holds the int8 encoder only. That is enough for an int8 download to return without
    // a request, yet the same folder does not count as present for fp16.
    testsupport::framescript::writeSenseVoiceModels(cacheFolder(), {.encoderName = "SenseVoiceSmall_int8"});
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), cacheFolder());
    EXPECT_TRUE(log.contains("SenseVoice models already present at: " + cacheFolder().string()));
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(repo.path(), SenseVoiceEncoderPrecision::fp16,
                                              platform::files::FileSystem::standard()));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(cacheFolder(), SenseVoiceEncoderPrecision::fp16,
                                               platform::files::FileSystem::standard()));

    // The bundle folder itself remains. Losing one file inside it must be enough to make the model
    // count as missing and send the download to the hub.
    fs::remove(cacheFolder() / "SenseVoiceSmall_int8.mlmodelc/coremldata.bin");
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), cacheFolder());
    EXPECT_FALSE(hub->requests().empty());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(cacheFolder(), SenseVoiceEncoderPrecision::int8,
                                              platform::files::FileSystem::standard()));

    struct Case {
        const char* json;
        CtcVocabulary vocabulary;
    };
    // In the array form the position is the token id. In the dictionary form the key is parsed as
    // an integer, so +1 means 1, and a key that is no number, such as x, is skipped without
    // failing the load.
    for (const auto& c : {Case{R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}},
                          Case{R"({"0": "a", "+1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}}}) {
        platform::files::writeAtomically(cacheFolder() / "vocab.json", std::string_view(c.json));
        EXPECT_EQ(SenseVoiceModels::load(cacheFolder(), SenseVoiceEncoderPrecision::int8,
                                         platform::files::FileSystem::standard())
                      .vocabulary,
                  c.vocabulary);
    }
    // A bare number is valid JSON but neither an array nor a dictionary, so the error comes from
    // the form check and not from the JSON parser.
    platform::files::writeAtomically(cacheFolder() / "vocab.json", std::string_view("5"));
    EXPECT_EQ(failureOf([&] {
                  SenseVoiceModels::load(cacheFolder(), SenseVoiceEncoderPrecision::int8,
                                         platform::files::FileSystem::standard());
              }),
              "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
}

TEST_F(SenseVoiceModelsTest, LoadRepairsABrokenCacheAndFeedsTheDefaultQueries) {
    testsupport::framescript::writeSenseVoiceModels(cacheFolder(), {.encoderName = "SenseVoiceSmall_int8"});
    // The encoder bundle is still there but cannot be loaded, so the damage shows up at the first
    // load. The manager must then recover by itself and return a working recognizer.
    testsupport::damageBundle(cacheFolder() / "SenseVoiceSmall_int8.mlmodelc",
                              testsupport::BundleDamage::garbageManifest);
    const auto sense = SenseVoiceManager::load(SenseVoiceEncoderPrecision::int8);
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_EQ(sense->transcribe(spoken({5})), "p5");
    EXPECT_EQ(kinds.calls().languages.back(), 0);
    EXPECT_EQ(kinds.calls().textNorms.back(), 15);

    const auto packaged =
        testsupport::framescript::writeSenseVoiceModels(local.path(), {.preprocessorAsPackage = true});
    EXPECT_NE(
        SenseVoiceModels::load(packaged, SenseVoiceEncoderPrecision::fp16, platform::files::FileSystem::standard())
            .preprocessor,
        nullptr);
    // The preprocessor existed only as a package in this folder. Once that is gone no form of it
    // is left, and the error names the model without an extension.
    fs::remove_all(packaged / "SenseVoicePreprocessor.mlpackage");
    EXPECT_EQ(failureOf([&] {
                  SenseVoiceModels::load(packaged, SenseVoiceEncoderPrecision::fp16,
                                         platform::files::FileSystem::standard());
              }),
              "ASR processing failed: SenseVoice model not found: SenseVoicePreprocessor");
}

} // namespace
} // namespace norvox
