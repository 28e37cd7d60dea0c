/*
 * Checks the Paraformer pipeline from the weight arithmetic up to the model cache. The first tests
 * call static routines with hand-computed numbers: integrate-and-fire, bucket choice, percentile,
 * smoothing, envelope and timestamps. The middle ones write fake model bundles, load them, and
 * feed samples that script what the fakes answer, so that a transcript can be predicted from token
 * ids. The last ones put a fake hub and a temporary HOME around loading, to follow presence
 * checks, downloads and repair. Log lines and recorded calls show which path was taken where the
 * result alone would not.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Offline/ParaformerCif.hpp"
#include "Norvox/ASR/Offline/ParaformerConfig.hpp"
#include "Norvox/ASR/Offline/ParaformerManager.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/FrameScriptFakes.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using offlinetest::failureOf;
using platform::coreml::MLComputeUnits;
using testsupport::framescript::Frame;
using testsupport::framescript::ParaformerSpec;
using testsupport::framescript::scriptedSamples;
using testsupport::framescript::tokenFrames;

// A frame that brings the sum to one gives just the share still needed, and its rest opens the
// next embedding. With three weights of 0.4 the last frame gives 0.2: 0.4 × 1 + 0.4 × 2 + 0.2 × 4
// = 2.0, fired at frame 2. The rest of 0.2 gives no further embedding, but the 0.8 of the second
// case does, with the row count as its fire frame.
TEST(ParaformerCifTest, IntegratesWeightsIntoEmbeddings) {
    const std::vector<std::vector<float>> rows{{1, 10}, {2, 20}, {4, 40}};
    // An empty vector in `embeds` means that an embedding must exist but its values are not
    // compared in the loop; the sizes of `embeds` and `fires` still count.
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<int> fires;
    };
    const std::vector<Case> cases{
        {"three times 0.4", rows, {0.4f, 0.4f, 0.4f}, {{0.4f + 0.8f + 0.8f, 4 + 8 + 8}}, {2}},
        {"fired by the tail", {rows[0], rows[1]}, {0.5f, 0.3f}, {{0.5f + 0.6f, 5 + 6}}, {2}},
        {"one heavy frame", {rows[0]}, {2.5f}, {{1, 10}, {}}, {0, 1}},
        {"exactly one", {rows[0], rows[1]}, {0.5f, 0.5f}, {{0.5f + 1.0f, 5 + 10}}, {1}},
        {"no rows", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        EXPECT_EQ(result.fireFrames, c.fires);
        ASSERT_EQ(result.embeds.size(), c.embeds.size());
        for (std::size_t k = 0; k < c.embeds.size(); ++k) {
            const auto expected = c.embeds[k].empty() ? std::vector<float>{1.5f * 0, 0} : c.embeds[k];
            if (c.embeds[k].empty()) continue; // the tail's embedding: the second half of the heavy frame
            for (std::size_t d = 0; d < expected.size(); ++d)
                EXPECT_NEAR(result.embeds[k][d], expected[d], 1e-5f);
        }
    }
    // The heavy frame's rest starts the tail's embedding: 1.5 × r0.
    const auto heavy = ParaformerCif::integrateAndFireWithFireFrames({rows[0]}, std::vector<float>{2.5f});
    // One frame fires once at most, so of 2.5 the first embedding takes 1.0 and the whole rest of
    // 1.5 goes to the tail: 1.5 × 10 = 15.
    EXPECT_NEAR(heavy.embeds[1][1], 15.0f, 1e-5f);

    // The smallest bucket that holds the frames is taken, so 128 stays in 128 and 129 moves to
    // 256. Zero frames still get the smallest bucket, and a count above the largest gets 1800, so
    // the caller has to cut the audio itself.
    for (const auto& [frames, bucket] : std::vector<std::pair<int, int>>{
             {0, 128}, {1, 128}, {128, 128}, {129, 256}, {512, 512}, {1800, 1800}, {5000, 1800}})
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
    // The sums reach 1.0 at indices 1 and 3. The threshold lies a little below one, which leaves
    // room for rounding in the running sum.
    EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}, 0.9999f),
              (std::vector<int>{1, 3}));
}

// These helpers feed the timestamp search, so their edge behaviour decides which frames count as
// loud.
TEST(ParaformerTimestampRoutinesTest, PercentileSmoothAndEnvelope) {
    // The result is an element of the sorted values, not a mean of two: the middle of 1, 2, 3, 4
    // reads 2, not 2.5. Empty input gives 0.
    EXPECT_EQ(ParaformerManager::percentile({4, 1, 3, 2}, 0.5f), 2.0f);
    EXPECT_EQ(ParaformerManager::percentile({4, 1, 3, 2}, 0.1f), 1.0f);
    EXPECT_EQ(ParaformerManager::percentile({}, 0.5f), 0.0f);
    // At the ends the window shrinks to the values that exist: (1 + 2) / 2 = 1.5 and (3 + 4) / 2 =
    // 3.5. A width of 4 on these four values leaves them as they are.
    EXPECT_EQ(ParaformerManager::smooth({1, 2, 3, 4}, 3), (std::vector<float>{1.5f, 2, 3, 3.5f}));
    EXPECT_EQ(ParaformerManager::smooth({1, 2, 3, 4}, 4), (std::vector<float>{1, 2, 3, 4}));
    // A hop of 0.01 s at 16000 Hz is 160 samples, so 320 samples give two values. An incomplete
    // hop is dropped, hence one value for 319, and a single hop of exactly 160 samples gives none.
    EXPECT_EQ(ParaformerManager::energyEnvelope(std::vector<float>(320, 0.5f), 16000, 0.01),
              (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(ParaformerManager::energyEnvelope(std::vector<float>(319, 0.5f), 16000, 0.01).size(), 1u);
    EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 0.5f), 16000, 0.01).empty());
}

// Builds managers over fake bundles on disk, with no hub involved. The fakes record their calls in
// `kinds`, which tests read to see the shapes the manager passed and whether the decoder ran.
class ParaformerTest : public ::testing::Test {
protected:
    std::unique_ptr<ParaformerManager> manager(const ParaformerSpec& spec = {}) {
        const auto folder =
            testsupport::framescript::writeParaformerModels(bundles.path() / std::to_string(sets_++), spec);
        return std::make_unique<ParaformerManager>(
            ParaformerModels::load(folder, ParaformerPrecision::fp16, platform::files::FileSystem::standard()));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    testsupport::framescript::FakeKinds kinds;

private:
    // Numbers the bundle folders, so that a second manager in the same test does not write over
    // the files of the first.
    int sets_ = 0;
};

TEST_F(ParaformerTest, DecodesOneTokenPerEmbedding) {
    const auto paraformer = manager();
    EXPECT_EQ(paraformer->transcribe(scriptedSamples(tokenFrames({5, 6, 7}, 1))), "p5 p6 p7");
    // Ids 0 to 2 and ids without a piece add nothing.
    ParaformerSpec few;
    // Five pieces cover ids 0 to 4. Ids 0 to 2 have pieces here and are still dropped, while 5
    // lies past the end, so 3 alone leaves its text.
    few.vocabularyJson = R"(["<blank>", "<s>", "</s>", "a", "b"])";
    EXPECT_EQ(manager(few)->transcribe(scriptedSamples(tokenFrames({0, 1, 2, 3, 5}))), "a");

    ParaformerSpec pieces;
    // The raw string hands the escape to the JSON parser, which turns it into the word mark. That
    // mark must not show up as a leading space, and Chinese pieces join without a space. The plain
    // transcript keeps the `@@`, unlike the timed one.
    pieces.vocabularyJson = R"({"3": "\u2581你好", "4": "世界", "5": "hel@@", "6": "lo"})";
    const auto chinese = manager(pieces);
    EXPECT_EQ(chinese->transcribe(scriptedSamples(tokenFrames({3, 4}))), "你好世界");
    EXPECT_EQ(chinese->transcribe(scriptedSamples(tokenFrames({5, 6}))), "hel@@lo");

    // Half-precision encoder frames read as their single-precision values.
    EXPECT_EQ(manager({.encoderType = "float16"})->transcribe(scriptedSamples(tokenFrames({5, 6, 7}, 1))), "p5 p6 p7");
}

// The bucket is the padded size given to the encoder and the length is the count of real frames in
// it. So 300 frames run as 512 with length 300, and 600 are cut to 512 with length 512. No audio
// still runs the encoder, with bucket 128 and length 0.
TEST_F(ParaformerTest, PadsToABucketAndCutsAt512Frames) {
    const auto paraformer = manager();
    struct Case {
        std::size_t frames;
        std::int64_t bucket;
        std::int64_t length;
    };
    for (const auto& c : {Case{100, 128, 100}, Case{300, 512, 300}, Case{600, 512, 512}, Case{0, 128, 0}}) {
        SCOPED_TRACE(c.frames);
        // Without this the truncation message of the 600-frame case would still be found in the
        // case after it.
        log.clear();
        paraformer->transcribe(scriptedSamples(std::vector<Frame>(c.frames)));
        EXPECT_EQ(kinds.calls().encoderBuckets.back(), c.bucket);
        EXPECT_EQ(kinds.calls().encoderLengths.back(), c.length);
        EXPECT_EQ(log.contains("audio too long (600 frames); truncating to 512"), c.frames == 600);
    }
    // A token past frame 512 is not heard.
    auto frames = std::vector<Frame>(512);
    const auto late = tokenFrames({5, 6});
    frames.insert(frames.end(), late.begin(), late.end());
    EXPECT_EQ(paraformer->transcribe(scriptedSamples(frames)), "");
}

// With no embedding there is nothing to decode, so both calls must return before the decoder. The
// run count proves that, since an empty text could also come from a decoder that ran.
TEST_F(ParaformerTest, NoEmbeddingSkipsTheDecoderAndAtMost128Count) {
    const auto paraformer = manager();
    EXPECT_EQ(paraformer->transcribe(scriptedSamples(std::vector<Frame>(50, Frame{0.01f, 5}))), "");
    EXPECT_TRUE(paraformer->transcribeWithTimestamps(scriptedSamples(std::vector<Frame>(50))).empty());
    EXPECT_EQ(kinds.calls().decoderRuns, 0);

    // The first 128 tokens are 5 and the last two are 6, so a limit that is too high shows as `p6`
    // and one that is too low as a shorter text.
    std::vector<int> many(130);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = i < 128 ? 5 : 6;
    EXPECT_EQ(paraformer->transcribe(scriptedSamples(tokenFrames(many))), [] {
        std::string text;
        for (int i = 0; i < 128; ++i)
            text += i ? " p5" : "p5";
        return text;
    }());
}

// Each spec makes one model return fewer values than the two scripted tokens need. The manager has
// to compare the shape before it reads, and the message names the output and its shape, so that
// the faulty model can be told from the text.
TEST_F(ParaformerTest, RefusesOutputsTooSmallToRead) {
    const auto samples = scriptedSamples(tokenFrames({5, 6}));
    struct Case {
        const char* name;
        ParaformerSpec spec;
        const char* output;
    };
    const std::vector<Case> cases{
        {"encoder rows", {.encoderRows = 3}, "`enc_out` has shape [1, 3, 512]"},
        {"weights", {.alphaCount = 2}, "`alphas` has shape [1, 2]"},
        {"logit rows", {.logitRows = 1}, "`logits` has shape [1, 1, 64]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = failureOf([&] { manager(c.spec)->transcribe(samples); });
        EXPECT_NE(message.find(c.output), std::string::npos) << message;
        EXPECT_TRUE(message.starts_with("ASR processing failed: ")) << message;
    }
}

// A piece ending in `@@` takes the next piece into its word, even when that one opens with the
// word mark, and both marks vanish from the text. Three tokens thus give two segments.
TEST_F(ParaformerTest, TimedTranscriptJoinsSubwords) {
    ParaformerSpec pieces;
    pieces.vocabularyJson = R"({"3": "hel@@", "4": "\u2581lo", "5": "world", "6": "abc@@"})";
    const auto paraformer = manager(pieces);
    const auto segments = paraformer->transcribeWithTimestamps(scriptedSamples(tokenFrames({3, 4, 5}, 6)));
    std::vector<std::string> texts;
    for (const auto& segment : segments) {
        texts.push_back(segment.text);
        EXPECT_LE(segment.startTime, segment.endTime);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world"}));
}

// Weights that fire once more than there are tokens after their threefold repetition.
const std::vector<float> twoTokenWeights{0.5f, 0.5f}; // fires at 0.02, 0.06 and 0.10 s
// A repeated weight lasts 0.02 s. Six times 0.5 reaches one at indices 1, 3 and 5, the times given
// above. Three times 0.6 passes one at index 1; 0.06 s is index 3, one past the last repeated
// weight.
const std::vector<float> oneTokenWeights{0.6f};       // fires at 0.02 and 0.06 s

std::vector<std::pair<double, double>> spans(const std::vector<TimestampedSegment>& segments) {
    std::vector<std::pair<double, double>> result;
    result.reserve(segments.size());
    for (const auto& segment : segments)
        result.emplace_back(segment.startTime, segment.endTime);
    return result;
}

// An ASSERT leaves just the function it stands in, so a wrong count ends this comparison before
// any index runs out of range, while the calling test goes on to its next line.
void expectSpans(const std::vector<TimestampedSegment>& segments,
                 const std::vector<std::pair<double, double>>& expected) {
    const auto actual = spans(segments);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].first, expected[i].first, 1e-6) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-6) << i;
    }
}

TEST(ParaformerTimestampsTest, SilenceLaysSegmentsEndToEnd) {
    // Gaps [0.04]: L = 0.08, so the last token's length is min(D − 0.06, 0.4); the first lasts
    // its fire gap 0.04, raised to 0.1.
    expectSpans(ParaformerManager::timestamps({"a", "b"}, twoTokenWeights, std::vector<float>(16000)),
                {{0, 0.1}, {0.1, 0.5}});
    // D is 0.2 here: the last token gets min(0.14, 0.4) = 0.14 and would run from 0.1 to 0.24,
    // past the audio.
    expectSpans(ParaformerManager::timestamps({"a", "b"}, twoTokenWeights, std::vector<float>(3200)),
                {{0, 0.1}, {0.1, 0.2}}); // clipped at the end of the samples
    // One token with two fires: no gaps, L = 0.6, the length is min(D − 0.02, 0.6).
    expectSpans(ParaformerManager::timestamps({"a"}, oneTokenWeights, std::vector<float>(16000)), {{0, 0.6}});
    // 4800 samples are 0.3 s, so the length is min(0.28, 0.6) = 0.28.
    expectSpans(ParaformerManager::timestamps({"a"}, oneTokenWeights, std::vector<float>(4800)), {{0, 0.28}});
    // Too few fires, or no tokens: nothing.
    EXPECT_TRUE(ParaformerManager::timestamps({"a"}, {0.0f}, std::vector<float>(16000)).empty());
    EXPECT_TRUE(ParaformerManager::timestamps({}, oneTokenWeights, std::vector<float>(16000)).empty());
}

// A run of at least three frames above the threshold replaces the span derived from the fires; a
// shorter one leaves that span at 0 to 0.6.
TEST(ParaformerTimestampsTest, SnapsToALoudRunOfThreeFrames) {
    // A floor of 0.01 puts the threshold at 0.025; hops at 0.04 smooth to 0.03 inside a run and
    // 0.02 beside it, so a run keeps its length through the smoothing.
    const auto audioWithLoudHops = [](int first, int count) {
        std::vector<float> samples(16000, 0.01f);
        // A hop is 160 samples or 0.01 s, so hop 30 starts at 0.30 s.
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(first) * 160,
                    static_cast<std::ptrdiff_t>(count) * 160, 0.04f);
        return samples;
    };
    expectSpans(ParaformerManager::timestamps({"a"}, oneTokenWeights, audioWithLoudHops(30, 2)), {{0, 0.6}});
    // Hops 30, 31 and 32 smooth to 0.03, 0.04 and 0.03, all above the threshold. The segment ends
    // at the start of the last loud hop, 0.32, not at its end.
    expectSpans(ParaformerManager::timestamps({"a"}, oneTokenWeights, audioWithLoudHops(30, 3)), {{0.30, 0.32}});
}

TEST(ParaformerTimestampsTest, JoinsSubwordPieces) {
    std::vector<std::string> texts;
    for (const auto& segment : ParaformerManager::timestamps({"hel@@", "\xE2\x96\x81lo", "world"}, {0.4f, 0.4f, 0.4f},
                                                             std::vector<float>(16000)))
        texts.push_back(segment.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world"}));
    // A joining mark on the last piece has nothing to join, yet the word must still come out,
    // without the mark.
    const auto last = ParaformerManager::timestamps({"abc@@"}, oneTokenWeights, std::vector<float>(16000));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].text, "abc");
    // A piece of only the word mark is timed but gives no segment.
    EXPECT_EQ(ParaformerManager::timestamps({"a", "\xE2\x96\x81"}, twoTokenWeights, std::vector<float>(16000)).size(),
              1u);
}

// Serves both precisions from one repository folder; the encoder and decoder bundles of the int8
// set carry `_int8` in their names, so the two sets can share it.
class ParaformerModelsTest : public offlinetest::OfflineHubTest {
protected:
    void SetUp() override {
        testsupport::framescript::writeParaformerModels(repo.path(), {});
        testsupport::framescript::writeParaformerModels(repo.path(), {.int8 = true});
        serve(Repo::paraformerLargeZh);
    }
    testsupport::framescript::FakeKinds kinds;
};

TEST_F(ParaformerModelsTest, ReadsBothVocabularyForms) {
    const auto folder = testsupport::framescript::writeParaformerModels(local.path(), {});
    struct Case {
        const char* json;
        TokenVocabulary vocabulary;
    };
    // In an array the position is the id. In an object the key is parsed as a number: `+4` reads
    // as 4, and `x` is skipped without an error.
    for (const auto& c :
         {Case{R"(["<blank>", "<s>", "</s>", "你"])", {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "你"}}},
          Case{R"({"3": "你", "x": "y", "+4": "好"})", {{3, "你"}, {4, "好"}}}}) {
        platform::files::writeAtomically(folder / "vocab.json", std::string_view(c.json));
        EXPECT_EQ(ParaformerModels::load(folder, ParaformerPrecision::fp16, platform::files::FileSystem::standard())
                      .vocabulary,
                  c.vocabulary);
    }
    // A wrong top-level type, an array element that is no string and broken JSON all end in the
    // same error.
    for (const char* json : {"5", R"(["a", 1])", "not json"}) {
        platform::files::writeAtomically(folder / "vocab.json", std::string_view(json));
        EXPECT_EQ(failureOf([&] {
                      ParaformerModels::load(folder, ParaformerPrecision::fp16,
                                             platform::files::FileSystem::standard());
                  }),
                  "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
    }
}

// Presence is judged per precision and by what lies inside the bundles, not by their folder names.
TEST_F(ParaformerModelsTest, PresenceMeansCompleteBundles) {
    testsupport::framescript::writeParaformerModels(cacheFolder(), {.int8 = true});
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), cacheFolder());
    EXPECT_TRUE(log.contains("Paraformer models already present at: " + cacheFolder().string()));
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(ParaformerModels::modelsExist(cacheFolder(), ParaformerPrecision::fp16,
                                               platform::files::FileSystem::standard()));

    // A leftover partial file marks a transfer that did not finish, so the bundle counts as
    // missing although its other files are there.
    platform::files::writeAtomically(cacheFolder() / "ParaformerEncoder_int8.mlmodelc/weights.partial",
                                     std::string_view("x"));
    EXPECT_FALSE(ParaformerModels::modelsExist(cacheFolder(), ParaformerPrecision::int8,
                                               platform::files::FileSystem::standard()));
    // The partial file goes first, so that the missing decoder file is the sole reason for the
    // next refusal.
    fs::remove(cacheFolder() / "ParaformerEncoder_int8.mlmodelc/weights.partial");
    fs::remove(cacheFolder() / "ParaformerDecoder_int8.mlmodelc/coremldata.bin");
    EXPECT_FALSE(ParaformerModels::modelsExist(cacheFolder(), ParaformerPrecision::int8,
                                               platform::files::FileSystem::standard()));
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), cacheFolder());
    EXPECT_FALSE(hub->requests().empty());
    EXPECT_TRUE(ParaformerModels::modelsExist(cacheFolder(), ParaformerPrecision::int8,
                                              platform::files::FileSystem::standard()));
}

// The alphas model exists here just as a package, and loading it must not leave a compiled bundle
// beside it.
TEST_F(ParaformerModelsTest, CompilesAPackageAndNamesAMissingModel) {
    const auto packaged =
        testsupport::framescript::writeParaformerModels(local.path() / "p", {.alphasAsPackage = true});
    const auto models =
        ParaformerModels::load(packaged, ParaformerPrecision::fp16, platform::files::FileSystem::standard());
    EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.cifAlphas->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(fs::exists(packaged / "ParaformerCifAlphas.mlmodelc"));
    // `load` works on the given folder alone: it fails on the absent model although the hub serves
    // a full set.
    const auto missing = testsupport::framescript::writeParaformerModels(local.path() / "m", {.withoutAlphas = true});
    EXPECT_EQ(failureOf([&] {
                  ParaformerModels::load(missing, ParaformerPrecision::fp16, platform::files::FileSystem::standard());
              }),
              "ASR processing failed: Paraformer model not found: ParaformerCifAlphas");
}

// The damaged bundle passes for present, so the fault appears on loading. That failure leads to a
// new download and a second load.
TEST_F(ParaformerModelsTest, DownloadAndLoadRepairsABrokenCacheOnce) {
    testsupport::framescript::writeParaformerModels(cacheFolder(), {});
    testsupport::damageBundle(cacheFolder() / "ParaformerDecoder.mlmodelc", testsupport::BundleDamage::garbageManifest);
    const auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
    EXPECT_NE(models.decoder, nullptr);
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_FALSE(hub->requestsContaining("ParaformerDecoder.mlmodelc").empty());
    EXPECT_EQ(ParaformerManager::load(ParaformerPrecision::fp16)->models().vocabulary.size(), 64u);
}

} // namespace
} // namespace norvox
