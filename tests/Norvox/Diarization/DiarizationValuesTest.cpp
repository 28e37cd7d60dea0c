/*
 * Pins down the plain value types of the diarizer: derived figures, defaults, identity and JSON
 * form. The JSON tests compare the exact text, so key order and number formatting are part of what
 * is fixed, and then parse it back to an equal value. Altered documents show which exception a
 * missing key, a wrong type or an out-of-range number raises.
 */
#include "Norvox/Diarization/ChunkEmbedding.hpp"
#include "Norvox/Diarization/DiarizerConfig.hpp"
#include "Norvox/Diarization/PipelineTimings.hpp"
#include "Norvox/Diarization/TimedSpeakerSegment.hpp"
#include "platform/core/Json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace norvox {

using platform::Json;

// The constructor takes the stages in the order compilation, audio loading, segmentation,
// embedding, clustering, post processing. Inference covers only segmentation, embedding and
// clustering: 1 + 2 + 1 = 4 of a total of 5. Percentages are shares of the full total, so
// embedding has 2 / 5 = 40. With all stages zero there are no percentages, yet a bottleneck is
// still named: the first stage.
TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(zero.totalProcessingSeconds, 0);
    EXPECT_EQ(zero.totalInferenceSeconds, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    const PipelineTimings timings(0.5, 0.5, 1, 2, 1, 0);
    EXPECT_EQ(timings.totalInferenceSeconds, 4);
    EXPECT_EQ(timings.totalProcessingSeconds, 5);
    EXPECT_EQ(timings.bottleneckStage(), "Embedding Extraction");
    const std::map<std::string, double> percentages{{"Model Compilation", 10},  {"Audio Loading", 10},
                                                    {"Segmentation", 20},       {"Embedding Extraction", 40},
                                                    {"Speaker Clustering", 20}, {"Post Processing", 0}};
    EXPECT_EQ(timings.stagePercentages(), percentages);

    // Equal largest stages: the earlier one in field order.
    EXPECT_EQ(PipelineTimings(0, 1, 3, 0, 3, 1).bottleneckStage(), "Segmentation");
    // A total that is not above zero gives no percentages.
    PipelineTimings odd(0, 0, 0, 0, 0, 0);
    // The totals are stored fields that can be set apart from the stages. NaN compares false with
    // everything, so it must fail the test for a total above zero just as -1 does.
    odd.totalProcessingSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(odd.stagePercentages().empty());
    odd.totalProcessingSeconds = -1;
    EXPECT_TRUE(odd.stagePercentages().empty());
}

TEST(PipelineTimings, CodingKeepsKeyOrderAndDecodedTotals) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 6);
    // The inference total, 3 + 4 + 5 = 12, is written before the processing total of 21. Whole
    // numbers keep their ".0".
    EXPECT_EQ(timings.toJson().dump(),
              R"({"modelCompilationSeconds":1.0,"audioLoadingSeconds":2.0,"segmentationSeconds":3.0,)"
              R"("embeddingExtractionSeconds":4.0,"speakerClusteringSeconds":5.0,"postProcessingSeconds":6.0,)"
              R"("totalInferenceSeconds":12.0,"totalProcessingSeconds":21.0})");
    EXPECT_EQ(PipelineTimings::fromJson(Json::parse(timings.toJson().dump())), timings);

    auto document = Json::parse(timings.toJson().dump());
    // Decoding takes the totals from the document and does not add up the stages again: 99.5
    // survives although the stages sum to 21. An integer 0 is accepted for a floating-point field.
    document["totalProcessingSeconds"] = 99.5;
    document["totalInferenceSeconds"] = 0;
    const auto decoded = PipelineTimings::fromJson(document);
    EXPECT_EQ(decoded.totalProcessingSeconds, 99.5);
    EXPECT_EQ(decoded.totalInferenceSeconds, 0);
    EXPECT_EQ(decoded.segmentationSeconds, 3);

    // A missing key and a value of the wrong type raise different exceptions; the string "6" is
    // not converted to a number.
    document.erase("postProcessingSeconds");
    EXPECT_THROW(PipelineTimings::fromJson(document), Json::out_of_range);
    document["postProcessingSeconds"] = "6";
    EXPECT_THROW(PipelineTimings::fromJson(document), Json::type_error);

    PipelineTimings infinite(1, 2, 3, 4, 5, 6);
    // JSON has no way to write infinity, so encoding throws instead of producing a document that
    // could not be read back.
    infinite.totalProcessingSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(infinite.toJson(), std::invalid_argument);
}

TEST(DiarizationValues, ConfigDefaultsAndSegmentIdentity) {
    EXPECT_EQ(DiarizerConfig::defaultValue(), DiarizerConfig{});
    const auto& config = DiarizerConfig::defaultValue();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);

    // Two segments built from identical arguments still get different ids, so equal contents do
    // not mean equal identity. The duration is end minus start, 4.0 - 1.5 = 2.5.
    const TimedSpeakerSegment a("1", {0.5f}, 1.5f, 4.0f, 0.9f), b("1", {0.5f}, 1.5f, 4.0f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.durationSeconds(), 2.5f);
}

TEST(ChunkEmbedding, CodingKeepsKeyOrderAndEveryValue) {
    // Two values per vector are enough, as the coding does not enforce a length. The floats must
    // print in their shortest form, 0.6, and not with the extra digits that widening to double
    // would show.
    const ChunkEmbedding chunk{"S2", 7, 1, 14.0, 24.25, {0.6f, -0.8f}, {0.1, 0.25}};
    EXPECT_EQ(chunk.toJson().dump(), R"({"speakerId":"S2","chunkIndex":7,"speakerIndex":1,"startTimeSeconds":14.0,)"
                                     R"("endTimeSeconds":24.25,"embedding256":[0.6,-0.8],"rho128":[0.1,0.25]})");
    EXPECT_EQ(ChunkEmbedding::fromJson(Json::parse(chunk.toJson().dump())), chunk);

    auto missing = Json::parse(chunk.toJson().dump());
    missing.erase("rho128");
    EXPECT_THROW(ChunkEmbedding::fromJson(missing), Json::out_of_range);
    auto fractional = Json::parse(chunk.toJson().dump());
    // A fractional chunk index is refused rather than cut down to 1.
    fractional["chunkIndex"] = 1.5;
    EXPECT_THROW(ChunkEmbedding::fromJson(fractional), Json::type_error);
    auto huge = Json::parse(chunk.toJson().dump());
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38. It must be rejected, not
    // turned into infinity.
    huge["embedding256"] = Json::array({1e39});
    EXPECT_THROW(ChunkEmbedding::fromJson(huge), Json::out_of_range);
}

} // namespace norvox
