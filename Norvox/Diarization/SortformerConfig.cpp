#include "Norvox/Diarization/SortformerConfig.hpp"

namespace norvox::ModelNames::Sortformer {
namespace {

// The frame budget of each variant, in the order of Variant.
struct VariantRow {
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

const VariantRow& row(Variant variant) {
    static constexpr VariantRow rows[] = {
        {6, 7, 40, 31},     {6, 7, 40, 31},     {6, 7, 188, 144}, {6, 7, 188, 144},
        {340, 40, 40, 340}, {340, 40, 40, 340}, {25, 7, 40, 31},
    };
    return rows[static_cast<std::size_t>(variant)];
}

} // namespace

SortformerConfig defaultConfiguration(Variant variant) {
    const auto& values = row(variant);
    SortformerConfig config;
    config.modelVariant = variant;
    config.precision = ModelPrecision::fp16;
    config.numSpeakers = 4;
    config.preEncoderDims = 512;
    config.subsamplingFactor = 8;
    config.chunkLen = values.chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = values.chunkRightContext;
    config.fifoLen = values.fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = values.spkcacheUpdatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    config.debugMode = false;
    config.sampleRate = 16000;
    config.melWindow = 400;
    config.melStride = 160;
    config.melFeatures = 128;
    config.maxIndex = 99999;
    config.silenceThreshold = 0.2f;
    config.predScoreThreshold = 0.25f;
    config.scoresBoostLatest = 0.05f;
    config.strongBoostRate = 0.75f;
    config.weakBoostRate = 1.5f;
    config.minPosScoresRate = 0.5f;
    return config;
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
    const auto& values = row(variant);
    // Wrapping arithmetic: an overflowing configuration simply does not match.
    auto frames = static_cast<std::int64_t>((static_cast<std::uint64_t>(config.chunkLen) +
                                             static_cast<std::uint64_t>(config.chunkLeftContext) +
                                             static_cast<std::uint64_t>(config.chunkRightContext)) *
                                            static_cast<std::uint64_t>(config.subsamplingFactor));
    return frames == (values.chunkLen + 1 + values.chunkRightContext) * 8 && config.fifoLen == values.fifoLen &&
           config.spkcacheLen == 188;
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

} // namespace norvox::ModelNames::Sortformer
