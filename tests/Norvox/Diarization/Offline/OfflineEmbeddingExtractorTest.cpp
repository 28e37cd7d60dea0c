/*
 * Tests how segmentation windows and audio become speaker embeddings through fake filter-bank,
 * embedding and PLDA models. Hand-made weight matrices of frames by speaker slots go in either as
 * one whole output or as a stream of chunks, and the extractor picks masks, reads audio, runs the
 * models in batches and returns timed embeddings. Recording kinds placed in front of the fakes
 * count predictions and keep the inputs, so the tests can look inside the batches. An extraction
 * starts with warm-up predictions, which the expected counts include.
 */
#include "Norvox/Diarization/Offline/OfflineEmbeddingExtractor.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

namespace norvox {
namespace {

using platform::coreml::MLModel;
using testsupport::diarization::OfflineEmbeddingSpec;
using testsupport::diarization::RecordingKind;
using testsupport::diarization::speakerTones;

// Frames of one 10 s window, so a frame lasts about 17 ms.
constexpr std::size_t frames = 589;

// Weights [589][3] with slot `slot` at 1 on frames [from, to).
std::vector<std::vector<float>> weightsWith(
    std::size_t slot, std::size_t from, std::size_t to,
    std::vector<std::vector<float>> weights = std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f))) {
    // The matrix is taken by value, so calls can be nested to give several slots their own ranges,
    // overlapping or not. The range is not checked: `to` must not exceed 589.
    for (std::size_t f = from; f < to; ++f)
        weights[f][slot] = 1.0f;
    return weights;
}

SegmentationOutput segmentationOf(const std::vector<std::vector<std::vector<float>>>& chunks,
                                  std::vector<double> offsets) {
    SegmentationOutput output;
    output.numChunks = static_cast<std::int64_t>(chunks.size());
    output.numFrames = frames;
    for (const auto& chunk : chunks) {
        // Rows are appended chunk by chunk and frame by frame, so the weight of slot s at frame f
        // of chunk c lies at (c * 589 + f) * 3 + s.
        for (const auto& row : chunk)
            output.speakerWeights.insert(output.speakerWeights.end(), row.begin(), row.end());
    }
    output.chunkOffsets = std::move(offsets);
    output.frameDuration = 10.0 / frames;
    return output;
}

// The same windows as a finished stream of chunks, which may hold what a whole output cannot:
// empty and ragged weight matrices.
void send(platform::dispatch::Channel<SegmentationChunk>& stream,
          const std::vector<std::vector<std::vector<float>>>& chunks, const std::vector<double>& offsets) {
    // Needs an offset for each chunk. All chunks are sent before the test starts reading, so the
    // channel has to take them without a reader.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        stream.send({static_cast<std::int64_t>(i), offsets[i], 10.0 / frames, {}, chunks[i]});
    // Closing tells the extractor that no more chunks follow, which is how its reading loop ends.
    stream.close();
}

// An extractor over the fake FBank, Embedding and PldaRho bundles, whose calls are recorded.
class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    // The fixture overwrites the kinds in the given spec, so the calls of every extractor reach
    // the same recorders. Counts therefore add up over extractors, and tests compare differences.
    OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultValue(),
                                        OfflineEmbeddingSpec spec = {}) {
        const auto folder = bundles.path() / std::to_string(written_++);
        spec.fbankKind = "offline.test.fbank";
        spec.embeddingKind = "offline.test.embedding";
        testsupport::diarization::writeOfflineEmbeddingModels(folder, spec);
        const auto plda = testsupport::diarization::writePldaRhoModel(folder, {.kind = "offline.test.plda"});
        return OfflineEmbeddingExtractor(
            MLModel::load(folder / "FBank.mlmodelc"), MLModel::load(folder / "Embedding.mlmodelc"),
            PLDATransform(MLModel::load(plda), std::vector<double>(128, 1.0)), std::move(config));
    }
    // The value is passed on unchecked, so that sizes outside the accepted range can be tried too.
    static OfflineDiarizerConfig withBatch(std::int64_t batch) {
        auto config = OfflineDiarizerConfig::defaultValue();
        config.embedding.batchSize = batch;
        return config;
    }

    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    RecordingKind fbank{"offline.test.fbank", "offline.fake.fbank", true};
    RecordingKind embedding{"offline.test.embedding", "offline.fake.embedding", true};
    RecordingKind plda{"offline.test.plda", "affine"};
    // Speaker 0 for 30 s.
    const std::vector<float> tone = speakerTones({{0, 0.0, 30.0}}, 30.0).samples;

private:
    int written_ = 0;
};

TEST_F(OfflineEmbeddingExtractorTest, MasksNeedTwoTenthsOfTheChunkAndTheirDuration) {
    struct Case {
        std::string name;
        std::vector<std::vector<float>> weights;
        double minSegmentDuration;
        std::int64_t embeddings;
        std::string summary;
    };
    // Two tenths of 589 frames are 117.8, so 100 frames are too few and 118 are enough. In the
    // last case slot 0 has 200 frames, 150 of them free of overlap, while slot 1 has 50 and is
    // dropped; together with the silent slot 2 that makes two empty masks.
    const std::vector<Case> cases{
        {"100 frames", weightsWith(0, 0, 100), 1.0, 0, "Embedding extractor produced no valid speaker masks"},
        {"118 frames", weightsWith(0, 0, 118), 1.0, 1, "fallbackMasks=0, emptyMasks=2)"},
        // 150 clean frames are under the 177 of 3 s: the whole mask, overlap included, is used.
        {"a fallback mask", weightsWith(1, 150, 200, weightsWith(0, 0, 200)), 3.0, 1, "fallbackMasks=1, emptyMasks=2)"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto config = OfflineDiarizerConfig::defaultValue();
        config.embedding.minSegmentDurationSeconds = c.minSegmentDuration;
        auto e = extractor(config);
        const auto results = e.extractEmbeddings(ArrayAudioSampleSource(tone), segmentationOf({c.weights}, {0}));
        ASSERT_EQ(static_cast<std::int64_t>(results.size()), c.embeddings) << c.name;
        EXPECT_FALSE(log.messagesContaining(c.summary).empty()) << c.name;
        if (results.empty()) continue;
        const auto& first = results.front();
        EXPECT_EQ(first.embedding256.size(), 256u);
        EXPECT_EQ(first.rho128.size(), 128u);
        EXPECT_GT(first.embedding256[0], 0.1f) << "speaker 0's tone pooled into its block";
        EXPECT_EQ(first.startFrame, 0);
        EXPECT_NEAR(first.startTime, 0.0, 1e-12);
        // The end frame is inclusive, hence the + 1: a mask ending at frame 117 ends at 118 * 10 /
        // 589, about 2.003 s.
        EXPECT_NEAR(first.endTime, (static_cast<double>(first.endFrame) + 1) * 10.0 / frames, 1e-9);
        // The masks start at frame 0 and have weight 1 throughout, so their sum is the number of
        // frames. For the fallback case this shows that the overlapped frames were kept.
        EXPECT_EQ(std::accumulate(first.frameWeights.begin(), first.frameWeights.end(), 0.0f),
                  static_cast<float>(first.endFrame + 1));
    }
}

TEST_F(OfflineEmbeddingExtractorTest, ChunksAreSkippedUnreadOrPlacedByTheirIndex) {
    auto e = extractor();
    const testsupport::diarization::CountingSampleSource source(tone);
    platform::dispatch::Channel<SegmentationChunk> stream;
    // Chunk 0 has no weights and is skipped. Chunk 2 has no usable offset, so its start is taken
    // from its index: 2 * 10 s = 20 s.
    send(stream, {{}, weightsWith(0, 0, 300), weightsWith(0, 0, 300)}, {0, 10, std::nan("")});
    const auto results = e.extractEmbeddings(source, stream);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].chunkIndex, 1);
    EXPECT_DOUBLE_EQ(results[0].startTime, 10.0);
    EXPECT_EQ(results[1].chunkIndex, 2);
    EXPECT_DOUBLE_EQ(results[1].startTime, 20.0);
    // Two windows of 10 s at 16 kHz; the skipped chunk did not touch the source.
    EXPECT_EQ(source.samplesRead(), 2 * 160000);

    // A whole output naming more windows than it stores: the missing one is skipped unread.
    auto shortOutput = segmentationOf({weightsWith(0, 0, 300)}, {4});
    shortOutput.numChunks = 2;
    const auto fromOutput = e.extractEmbeddings(source, shortOutput);
    ASSERT_EQ(fromOutput.size(), 1u);
    EXPECT_DOUBLE_EQ(fromOutput[0].startTime, 4.0);
    // The source counts on from the first extraction: two windows there and one here.
    EXPECT_EQ(source.samplesRead(), 3 * 160000);

    const auto unequal = weightsWith(0, 0, 300);
    auto ragged = unequal;
    // Frame 7 now has 2 entries where the other rows have 3, which the error message must name
    // exactly.
    ragged[7].pop_back();
    try {
        platform::dispatch::Channel<SegmentationChunk> raggedStream;
        send(raggedStream, {ragged}, {0});
        e.extractEmbeddings(source, raggedStream);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: speakerWeights of chunk 0 has a row of 2 speakers at frame 7, "
                                   "expected 3");
    }
}

TEST_F(OfflineEmbeddingExtractorTest, TheLastWindowIsRecentredOnItsVoicedFrames) {
    auto e = extractor();
    const std::vector<float> shortTone(tone.begin(),
                                       tone.begin() + std::ptrdiff_t{15} * 16000); // 7 s in the window at 8 s
    // The 400 active frames cover about 6.8 s and so lie within the 7 s of real audio; the last 3
    // s of the window are padding.
    e.extractEmbeddings(ArrayAudioSampleSource(shortTone), segmentationOf({weightsWith(0, 0, 400)}, {8}));
    const auto calls = embedding.calls();
    ASSERT_EQ(calls.size(), 2u); // the warm-up and the one speaker
    const auto& features = calls[1].values.at("fbank_features");
    // Bin 0 over the 998 frames: the voiced frames (those reaching into the 7 s) average to 0.
    double voiced = 0;
    // One feature frame starts every 160 samples. For 112,000 samples this gives 111,999 / 160 + 1
    // = 700 frames that begin inside the audio.
    const std::size_t voicedFrames = (7 * 16000 - 1) / 160 + 1;
    for (std::size_t t = 0; t < voicedFrames; ++t)
        voiced += features[t];
    EXPECT_NEAR(voiced / static_cast<double>(voicedFrames), 0.0, 1e-4);
    // Frame 990 starts at sample 158,400, well past the 112,000 real ones, so it shows the shift
    // applied to silence.
    EXPECT_LT(features[990], -0.1f) << "silent frames carry minus the voiced mean";
}

TEST_F(OfflineEmbeddingExtractorTest, SimilarMasksReuseTheirEmbeddingWithinABatch) {
    // The second and third masks each differ from the first by 10 frames, so they are similar but
    // not equal.
    const auto chunks =
        segmentationOf({weightsWith(0, 0, 300), weightsWith(0, 0, 310), weightsWith(0, 10, 300)}, {0, 2, 4});
    for (const auto& [strategy, predictions] :
         std::vector<std::pair<OfflineDiarizerConfig::EmbeddingSkipStrategy, int>>{
             {OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0), 1},
             {OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(2), 3},
             {OfflineDiarizerConfig::EmbeddingSkipStrategy::none(), 3}}) {
        auto config = OfflineDiarizerConfig::defaultValue();
        config.embedding.skipStrategy = strategy;
        auto e = extractor(config);
        // Read after the extractor is built, because the recorder keeps counting from one strategy
        // to the next.
        const int before = embedding.predictions();
        // A reused embedding still yields a result of its own, so three come back even after one
        // prediction.
        EXPECT_EQ(e.extractEmbeddings(ArrayAudioSampleSource(tone), chunks).size(), 3u);
        EXPECT_EQ(embedding.predictions() - before, 1 + predictions) << "threshold " << strategy.threshold;
    }
}

TEST_F(OfflineEmbeddingExtractorTest, BatchSizesChangeNothingButTheBatches) {
    // One window more than the largest batch of 32 forces a second batch holding a single item.
    // The last offset is 16 s, so that window ends at 26 s, inside the tone.
    std::vector<std::vector<std::vector<float>>> chunks(33, weightsWith(0, 0, 300));
    std::vector<double> offsets(33, 0.0);
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = 0.5 * static_cast<double>(i);
    const auto segmentation = segmentationOf(chunks, offsets);
    auto one = extractor(withBatch(1));
    auto many = extractor(withBatch(32));
    const auto a = one.extractEmbeddings(ArrayAudioSampleSource(tone), segmentation);
    // Drops the messages of the first extractor, so the batch summary checked below belongs to the
    // larger batch size.
    log.clear();
    const int before = plda.predictions();
    const auto b = many.extractEmbeddings(ArrayAudioSampleSource(tone), segmentation);
    EXPECT_EQ(plda.predictions() - before, 4); // a warm-up and a batch for 32, then for 1
    EXPECT_FALSE(log.messagesContaining("batches(fbank=2, plda=2)").empty());
    ASSERT_EQ(a.size(), 33u);
    ASSERT_EQ(b.size(), 33u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].chunkIndex, static_cast<std::int64_t>(i));
        // Exact equality is intended: the place of an item within a batch must not change its
        // numbers.
        EXPECT_EQ(a[i].embedding256, b[i].embedding256);
        EXPECT_EQ(a[i].rho128, b[i].rho128);
    }
    // Samples in memory give what their source gives.
    const auto fromSamples = many.extractEmbeddings(tone, segmentation);
    ASSERT_EQ(fromSamples.size(), b.size());
    for (std::size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(fromSamples[i].rho128, b[i].rho128);
    // Sizes outside 1 to 32 are clamped to the nearest end instead of being refused.
    EXPECT_EQ(extractor(withBatch(0)).modelBatchLimit(), 1);
    EXPECT_EQ(extractor(withBatch(100)).modelBatchLimit(), 32);
}

TEST_F(OfflineEmbeddingExtractorTest, ASpanIsRepeatedToFillTheWindow) {
    auto e = extractor();
    const ArrayAudioSampleSource source(tone);
    const auto spanEmbedding = e.embedSpan(source, 1.0, 3.0);
    EXPECT_EQ(spanEmbedding.size(), 256u);
    const auto calls = fbank.calls();
    // The last call is the one for the span, since warm-up calls come before it.
    const auto& fed = calls.back().values.at("audio");
    ASSERT_EQ(fed.size(), 160000u);
    // The span holds 32,000 samples and repeats five times in 160,000. The step of 331 shares no
    // factor with 32,000, so each repeat is sampled at different positions; index 32,107, for
    // example, must equal sample 107 of the span.
    for (std::size_t i = 0; i < fed.size(); i += 331)
        ASSERT_EQ(fed[i], tone[16000 + i % 32000]) << i;
    try {
        e.embedSpan(source, 2.0, 1.5);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: embedSpan: empty span [2.0s, 1.5s)");
    }
}

TEST_F(OfflineEmbeddingExtractorTest, ChunksStreamedWhileSegmentingGiveTheSameEmbeddings) {
    const auto audio = speakerTones({{0, 0.5, 6.0}, {1, 7.0, 13.0}, {0, 14.0, 19.5}}, 20.0).samples;
    const ArrayAudioSampleSource source(audio);
    const auto segmentationModel =
        MLModel::load(testsupport::diarization::writeOfflineSegmentationModel(bundles.path() / "segmentation"));
    OfflineSegmentationProcessor processor;
    const auto config = OfflineDiarizerConfig::defaultValue();
    // The whole-output run finishes before the thread starts, so the processor is used by one
    // thread at a time.
    const auto whole = extractor().extractEmbeddings(source, processor.process(source, *segmentationModel, config));

    platform::dispatch::Channel<SegmentationChunk> chunks;
    std::thread producer([&] {
        processor.process(source, *segmentationModel, config, [&](const SegmentationChunk& chunk) {
            // A refused send means that nobody will take more chunks, so the segmentation is told
            // to stop instead of working on.
            return chunks.send(chunk) ? SegmentationChunkContinuation::proceed : SegmentationChunkContinuation::stop;
        });
        chunks.close();
    });
    auto consumer = extractor();
    const auto streamed = consumer.extractEmbeddings(source, chunks);
    // Joined before the assertions, because a failing ASSERT returns at once and would destroy a
    // thread that is still joinable.
    producer.join();
    // Two empty results would match trivially, so the reference must contain something.
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(streamed[i].chunkIndex, whole[i].chunkIndex);
        EXPECT_EQ(streamed[i].speakerIndex, whole[i].speakerIndex);
        EXPECT_EQ(streamed[i].embedding256, whole[i].embedding256);
    }
}

TEST_F(OfflineEmbeddingExtractorTest, ModelsWithoutTheirFeaturesAreRefused) {
    try {
        // The missing input is detected while the extractor is being built, before any audio is
        // involved.
        extractor(OfflineDiarizerConfig::defaultValue(), {.fbankAudioInput = false});
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
        EXPECT_STREQ(
            error.what(),
            "Model not loaded: FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    // The mask length follows the model's own weight input, 300 here, and is not fixed at 589.
    EXPECT_EQ(extractor(OfflineDiarizerConfig::defaultValue(), {.weightFrames = 300}).weightFrameCount(), 300);
}

} // namespace
} // namespace norvox
