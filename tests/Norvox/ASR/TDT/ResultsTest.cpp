/*
 * Checks the values that a transcription hands back: words built from token timings, the result
 * with its speed factor and rescoring, its performance metrics, their JSON forms and the error
 * texts. Inputs are built by hand, so no model or audio is needed. The JSON tests mostly turn a
 * value into text, parse it again and compare it with the original, which covers writing and
 * reading together.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/Common/ASRResult.hpp"
#include "Norvox/ASR/Common/WordTiming.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/CommaLocale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::Json;

// The token ID is fixed at 0 and the confidence at 1, because the expected words carry just text
// and times.
TokenTiming timing(std::string token, double start, double end) { return {std::move(token), 0, start, end, 1.0f}; }

TEST(BuildWordTimingsTest, GroupsTokensIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // A marker or a leading space opens a word, which runs from the start of its first piece to
    // the end of its last. Blank and pad neither split a word nor stretch it: "wo" at 0.0 and "rd"
    // ending at 0.7 give "word" from 0.0 to 0.7. A bare marker adds no time, so "ing" starts at
    // 0.1 and not at 0.0.
    const Case cases[] = {
        {"empty", {}, {}},
        {"marker opens words",
         {timing("\u2581he", 0.0, 0.08), timing("llo", 0.08, 0.16), timing("\u2581world", 0.16, 0.24)},
         {{"hello", 0.0, 0.16}, {"world", 0.16, 0.24}}},
        {"first token without marker, space opens",
         {timing("ab", 0.0, 0.1), timing(" cd", 0.1, 0.2)},
         {{"ab", 0.0, 0.1}, {"cd", 0.1, 0.2}}},
        {"blank and pad are skipped",
         {timing("\u2581wo", 0.0, 0.1), timing("<blank>", 0.1, 0.5), timing("<pad>", 0.5, 0.6), timing("rd", 0.6, 0.7),
          timing("", 0.7, 0.9)},
         {{"word", 0.0, 0.7}}},
        {"bare marker then piece", {timing("\u2581", 0.0, 0.1), timing("ing", 0.1, 0.2)}, {{"ing", 0.1, 0.2}}},
        {"whitespace-only word dropped, inner space kept",
         {timing("\u2581 \t", 0.0, 0.1), timing("\u2581a b ", 0.1, 0.2)},
         {{"a b", 0.1, 0.2}}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(buildWordTimings(testCase.tokens), testCase.words) << testCase.name;
    }
}

TEST(ASRResultTest, RealTimeFactorAndRescoring) {
    ASRResult result{"hello", 0.9f, 10.0, 0.5, std::vector{timing("\u2581hello", 0, 1)}, std::nullopt, {}, {}};
    // Audio length divided by processing time: 10.0 / 0.5 = 20.
    EXPECT_EQ(result.rtfx(), 20.0f);
    result.processingTime = 0;
    // A processing time of zero gives infinity, not an error or a zero.
    EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());

    // Gives back a new result with the text and the term lists replaced, while confidence and
    // timings are carried over from the old one.
    const auto rescored = result.withRescoring("other words", std::vector<std::string>{"x"}, std::nullopt);
    EXPECT_EQ(rescored.text, "other words");
    EXPECT_EQ(rescored.confidence, result.confidence);
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    EXPECT_EQ(rescored.ctcDetectedTerms, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
}

// A desktop locale that writes "1,5" must not cut a float to its integer part.
TEST(ASRResultTest, JsonFloatsKeepTheirShortestDecimalUnderACommaLocale) {
    // The locale is in force as long as this object lives, so it has to be created before the JSON
    // is written.
    const testsupport::CommaLocale locale;
    const ASRResult result{"hi", 0.95f, 1.5, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The float must not be widened before it is printed: 0.95f as a double would come out as
    // roughly 0.949999988.
    EXPECT_EQ(Json(result).dump(), R"({"confidence":0.95,"duration":1.5,"processingTime":0.25,"text":"hi"})");
}

TEST(ASRResultTest, JsonForms) {
    const ASRResult bare{"hi", 0.95f, 1.5, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const Json json = bare;
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.insert(key);
    // Absent optional fields leave out their key altogether; they are not written as null.
    EXPECT_EQ(keys, (std::set<std::string>{"text", "confidence", "duration", "processingTime"}));
    EXPECT_EQ(json.get<ASRResult>(), bare);

    ASRResult full = bare;
    full.tokenTimings = std::vector{TokenTiming{"\u2581hi", 5, 0.0, 0.08, 0.5f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 2.5f, 100.0f, 42.5f};
    full.ctcDetectedTerms = std::vector<std::string>{"a"};
    // An empty list is not the same as no list, and the round trip has to keep the two apart.
    full.ctcAppliedTerms = std::vector<std::string>{};
    EXPECT_EQ(Json::parse(Json(full).dump()).get<ASRResult>(), full);

    // When reading, null counts as absent, unknown keys are ignored and whole numbers are accepted
    // for the times. A required field that is missing or has the wrong type throws, as the next
    // two checks show.
    auto withNull = Json::parse(R"({"text": "t", "confidence": 0.5, "duration": 1, "processingTime": 2,
                                    "tokenTimings": null, "extra": 1})");
    EXPECT_FALSE(withNull.get<ASRResult>().tokenTimings.has_value());
    EXPECT_THROW(Json::parse(R"({"text": "t", "confidence": 0.5, "processingTime": 2})").get<ASRResult>(),
                 Json::out_of_range);
    EXPECT_THROW(
        Json::parse(R"({"text": "t", "confidence": "high", "duration": 1, "processingTime": 2})").get<ASRResult>(),
        Json::type_error);
}

TEST(ASRPerformanceMetricsTest, SummaryAndNonFiniteRoundTrip) {
    ASRPerformanceMetrics metrics{0.0123, 1.0, 2.5, 3.5126, 20.04f, 512.25f, std::nullopt};
    // Times are rounded to three decimals, so 3.5126 becomes 3.513, and the other figures to one.
    // 512.25 lies exactly halfway and goes to the even digit, 512.2.
    EXPECT_EQ(metrics.summary(), "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 1.000s\n"
                                 "- Decoder: 2.500s\n- Total: 3.513s\n- RTFx: 20.0x real-time\n"
                                 "- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 42.5f;
    EXPECT_TRUE(metrics.summary().ends_with("\n- GPU Utilization: 42.5%"));

    // JSON has no number for infinity, so the value needs another form in the text, and that form
    // has to keep the sign.
    for (const float rtfx : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        metrics.rtfx = rtfx;
        EXPECT_EQ(Json::parse(Json(metrics).dump()).get<ASRPerformanceMetrics>(), metrics);
    }
    metrics.rtfx = std::nanf("");
    // NaN is not equal to itself, so comparing the whole metrics as above would fail even after a
    // correct round trip.
    EXPECT_TRUE(std::isnan(Json::parse(Json(metrics).dump()).get<ASRPerformanceMetrics>().rtfx));
}

TEST(ASRErrorTest, Descriptions) {
    // The errors that wrap another exception end with its message, here "X".
    const auto underlying = std::make_exception_ptr(std::runtime_error("X"));
    // Most cases put a fixed prefix before the given detail, but unsupportedPlatform passes its
    // text through unchanged.
    const std::pair<ASRError, std::string> cases[] = {
        {ASRError::processingFailed("m"), "ASR processing failed: m"},
        {ASRError::unsupportedPlatform("only this"), "only this"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: X"},
        {ASRError::fileAccessFailed("/tmp/a.wav", underlying), "Failed to access audio file at /tmp/a.wav: X"},
        {ASRError::encoderInstantiationFailed("e"), "Encoder ANE program failed to instantiate: e"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, description] : cases)
        EXPECT_EQ(error.what(), description);
}

} // namespace
} // namespace norvox
