/*
 * Builds and checks the streaming Sortformer geometry. A configuration comes either from caller
 * options, which the constructor clamps, or from a preset, which defaultConfiguration() fills from
 * a per-variant table. checkStreamingGeometry() validates signs and forms the buffer sizes with
 * add() and multiply(), which throw when a result does not fit 64 bits. featureBufferValues()
 * multiplies without such a check, so it has to come after.
 */
#include "Norvox/Diarization/SortformerConfig.hpp"

#include "Norvox/Diarization/SortformerError.hpp"

#include <algorithm>
#include <string>

namespace norvox {
namespace {

[[noreturn]] void overflow(const char* what) {
    throw SortformerError::configurationError(std::string(what) + " does not fit 64 bits");
}

// The builtin reports overflow instead of running into undefined signed arithmetic; the last
// argument only names the quantity in the error.
std::int64_t add(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) overflow(what);
    return sum;
}

std::int64_t multiply(std::int64_t a, std::int64_t b, const char* what) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) overflow(what);
    return product;
}

} // namespace

// Fields with no matching option, such as melStride, keep their in-class defaults. chunkLen is
// raised and fifoLen stored in the initialiser list, so the clamps in the body work on the final
// values. Negative contexts pass here and are rejected by checkStreamingGeometry().
SortformerConfig::SortformerConfig(const SortformerConfigOptions& o)
    : modelVariant(o.modelVariant), precision(o.precision), chunkLen(std::max<std::int64_t>(o.chunkLen, 1)),
      chunkLeftContext(o.chunkLeftContext), chunkRightContext(o.chunkRightContext), fifoLen(o.fifoLen),
      spkcacheSilFramesPerSpk(o.spkcacheSilFramesPerSpk), debugMode(o.debugMode), silenceThreshold(o.silenceThreshold),
      predScoreThreshold(o.predScoreThreshold), scoresBoostLatest(o.scoresBoostLatest),
      strongBoostRate(o.strongBoostRate), weakBoostRate(o.weakBoostRate), minPosScoresRate(o.minPosScoresRate) {
    // Room for one speech frame per speaker besides the reserved silence frames.
    const auto least = multiply(add(o.spkcacheSilFramesPerSpk, 1, "spkcacheSilFramesPerSpk"), 4, "spkcacheLen");
    spkcacheLen = std::max(o.spkcacheLen, least);
    // The upper bound is applied first and the lower one last, so chunkLen wins if a negative
    // fifoLen puts the upper bound below it. With chunkLen 6 and fifoLen 40, a period of 100
    // becomes 46 and one of 2 becomes 6.
    spkcacheUpdatePeriod =
        std::max(std::min(o.spkcacheUpdatePeriod, add(fifoLen, chunkLen, "fifoLen + chunkLen")), chunkLen);
    // Called for its overflow check alone; the result is dropped, and the constructor throws if
    // the size does not fit.
    chunkMelFrames();
}

SortformerConfig SortformerConfig::defaultValue() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::fastV2);
}
SortformerConfig SortformerConfig::fastV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::fastV2_1);
}
SortformerConfig SortformerConfig::balancedV2() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::balancedV2);
}
SortformerConfig SortformerConfig::balancedV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::balancedV2_1);
}
SortformerConfig SortformerConfig::highContextV2() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::highContextV2);
}
SortformerConfig SortformerConfig::highContextV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::highContextV2_1);
}
SortformerConfig SortformerConfig::efficientV2_1() {
    return ModelNames::Sortformer::defaultConfiguration(ModelNames::Sortformer::Variant::efficientV2_1);
}

float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

std::int64_t SortformerConfig::chunkMelFrames() const {
    const auto frames = add(add(chunkLen, chunkLeftContext, "chunk frames"), chunkRightContext, "chunk frames");
    return multiply(frames, subsamplingFactor, "chunkMelFrames");
}

std::int64_t SortformerConfig::coreFrames() const { return multiply(chunkLen, subsamplingFactor, "coreFrames"); }

// Splits of 6 + 1 + 7 and 7 + 1 + 6 frames match, as both sum to 14 at the same subsampling.
// Either side's chunkMelFrames() can throw.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

// Signs are checked before the sizes are multiplied, so the products at the end are of
// non-negative values and can fail only by overflow.
void SortformerConfig::checkStreamingGeometry() const {
    const std::pair<const char*, std::int64_t> positive[] = {{"numSpeakers", numSpeakers},
                                                             {"preEncoderDims", preEncoderDims},
                                                             {"subsamplingFactor", subsamplingFactor},
                                                             {"sampleRate", sampleRate},
                                                             {"melWindow", melWindow},
                                                             {"melStride", melStride},
                                                             {"melFeatures", melFeatures},
                                                             {"chunkLen", chunkLen}};
    for (const auto& [name, value] : positive)
        if (value <= 0)
            throw SortformerError::configurationError(std::string(name) + " " + std::to_string(value) +
                                                      " is not positive");
    const std::pair<const char*, std::int64_t> counts[] = {{"chunkLeftContext", chunkLeftContext},
                                                           {"chunkRightContext", chunkRightContext},
                                                           {"fifoLen", fifoLen},
                                                           {"spkcacheLen", spkcacheLen},
                                                           {"spkcacheUpdatePeriod", spkcacheUpdatePeriod},
                                                           {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    for (const auto& [name, value] : counts)
        if (value < 0)
            throw SortformerError::configurationError(std::string(name) + " " + std::to_string(value) + " is negative");
    // The buffers sized from the geometry: two chunks of mel values, the FIFO and the cache.
    multiply(add(chunkMelFrames(), coreFrames(), "feature buffer"), melFeatures, "feature buffer");
    // These products are computed only to throw on overflow. With the defaults they are (40 + 6) x
    // 512 = 23552 values for the FIFO and (188 + 31) x 512 = 112128 for the cache.
    multiply(add(fifoLen, chunkLen, "FIFO"), preEncoderDims, "FIFO");
    multiply(add(spkcacheLen, spkcacheUpdatePeriod, "speaker cache"), preEncoderDims, "speaker cache");
}

// Plain arithmetic, relying on checkStreamingGeometry() having formed the same product without
// overflow; the defaults give (112 + 48) x 128 = 20480.
std::int64_t SortformerConfig::featureBufferValues() const { return (chunkMelFrames() + coreFrames()) * melFeatures; }

} // namespace norvox

namespace norvox::ModelNames::Sortformer {
namespace {

// The frame budget of each variant, in the order of Variant.
struct VariantRow {
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

// The enumerator's value is the index, so a new or moved variant needs its row at the same
// position. The table is static, which keeps the returned reference valid after the call.
const VariantRow& row(Variant variant) {
    static constexpr VariantRow rows[] = {
        {6, 7, 40, 31},     {6, 7, 40, 31},     {6, 7, 188, 144}, {6, 7, 188, 144},
        {340, 40, 40, 340}, {340, 40, 40, 340}, {25, 7, 40, 31},
    };
    return rows[static_cast<std::size_t>(variant)];
}

} // namespace

// Sets the fields directly, without the constructor's clamps, so a new row has to respect them
// itself: the rows with chunkLen 340 and fifoLen 40 have period 340, within 340 to 380.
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
    // The literals 1, 8 and 188 repeat the left context, subsampling and cache length set in
    // defaultConfiguration() and must change with them. The row starting 25, 7 expects (25 + 1 +
    // 7) x 8 = 264 mel frames. Rows with equal numbers cannot be told apart here.
    return frames == (values.chunkLen + 1 + values.chunkRightContext) * 8 && config.fifoLen == values.fifoLen &&
           config.spkcacheLen == 188;
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}

} // namespace norvox::ModelNames::Sortformer
