/*
 * Derives totals, percentages and the slowest stage from one run's stage times, and converts the
 * record to and from JSON. Two constant tables of member pointers drive this: one lists the
 * stages, the other the totals, and the methods loop over them instead of naming fields. A new
 * stage therefore needs a table row as well as a field, and a place in the constructor's sums.
 */
#include "Norvox/Diarization/PipelineTimings.hpp"

#include "Norvox/Diarization/DiarizationJson.hpp"
#include "platform/core/Json.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

// Ties one field to its two labels, so that calculations and JSON share a single list.
struct Stage {
    // Shown to callers: a key of stagePercentages and the result of bottleneckStage.
    const char* name;
    // The JSON key; changing it makes values written earlier unreadable.
    const char* key;
    // A pointer to member, applied to an object with ->* or .* to reach the field.
    double PipelineTimings::*seconds;
};

// The six stages in field order.
constexpr std::array<Stage, 6> stages{{
    {"Model Compilation", "modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", "audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", "segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", "embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", "speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", "postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
}};

// Kept apart from the stages so that a total can't win as bottleneck or appear among the
// percentages.
constexpr std::array<std::pair<const char*, double PipelineTimings::*>, 2> totals{{
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

} // namespace

// The sums use the parameters, which hide the fields of the same names. Stages of 1, 2, 3, 4, 5
// and 6 seconds give 3 + 4 + 5 = 12 for inference and 21 for processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds), audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds), embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds), postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Written as a negation so that a NaN total also returns the empty map, besides zero and
    // negative ones.
    if (!(totalProcessingSeconds > 0)) return percentages;
    // With 3 of 21 seconds a stage gets about 14.3. The stored total is the divisor, so the shares
    // of a decoded value add up to 100 only if its total matches its stages.
    for (const auto& stage : stages)
        percentages[stage.name] = this->*stage.seconds / totalProcessingSeconds * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const Stage* best = &stages[0];
    for (const auto& stage : stages) {
        // The strict comparison keeps the earlier stage on a tie. A NaN stage after the first
        // can't become the best, as comparisons with it are false.
        if (this->*stage.seconds > this->*best->seconds) best = &stage;
    }
    return best->name;
}

nlohmann::ordered_json PipelineTimings::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& stage : stages)
        json[stage.key] = diarizationjson::number(this->*stage.seconds, stage.key);
    for (const auto& [key, seconds] : totals)
        json[key] = diarizationjson::number(this->*seconds, key);
    return json;
}

PipelineTimings PipelineTimings::fromJson(const platform::Json& json) {
    PipelineTimings timings;
    for (const auto& stage : stages)
        timings.*stage.seconds = diarizationjson::readDouble(json, stage.key);
    // Read rather than summed again, so a decoded value compares equal to what was written even if
    // its totals differ from its stages.
    for (const auto& [key, seconds] : totals)
        timings.*seconds = diarizationjson::readDouble(json, key);
    return timings;
}

} // namespace norvox
