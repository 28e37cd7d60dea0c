#pragma once

#include "platform/core/JsonFwd.hpp"

#include <map>
#include <string>

namespace norvox {

// Wall-clock seconds spent per stage of one diarization run, a value type. The two totals are
// derived when the value is made from its stages and kept as written when it is decoded.
struct PipelineTimings {
    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;    // loading and compiling the models
    double audioLoadingSeconds = 0;        // reading the audio
    double segmentationSeconds = 0;        // the segmentation model
    double embeddingExtractionSeconds = 0; // the embedding model
    double speakerClusteringSeconds = 0;   // speaker assignment or clustering
    double postProcessingSeconds = 0;      // building the final segments
    double totalInferenceSeconds = 0;      // segmentation + embedding extraction + clustering
    double totalProcessingSeconds = 0;     // the six stages together

    // Each stage's share of the total in percent, under the stage names; empty unless the total
    // is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The stage that took longest; ties go to the earlier stage, so all zeros give the first.
    std::string bottleneckStage() const;

    // One key per field, in field order.
    nlohmann::ordered_json toJson() const;
    // Reads all eight keys; throws the decoder's errors (DiarizationJson.hpp).
    static PipelineTimings fromJson(const platform::Json& json);

    friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;
};

} // namespace norvox
