/*
 * Checks the values that set the streaming schedule and the texts that report a bad one. Durations
 * are given in seconds and turned into samples at 16 kHz; building a configuration does not check
 * it, so validate() has to be called to catch a window the model cannot take. The rest covers
 * applying(), which returns a changed copy, the error descriptions, and the token list of an
 * update.
 */
#include "Norvox/Streaming/SlidingWindowAsrConfig.hpp"
#include "Norvox/Streaming/SlidingWindowAsrError.hpp"
#include "Norvox/Streaming/SlidingWindowTranscriptionUpdate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvox {
namespace {

using Error = SlidingWindowAsrError;

// Gives an empty string for a valid configuration. An exception of another type passes through and
// fails the test.
std::string validationMessage(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const Error& error) {
        EXPECT_EQ(error.errorCase(), Error::Case::invalidConfiguration);
        return error.what();
    }
    return {};
}

TEST(SlidingWindowAsrConfig, PresetsAndCustomValues) {
    const auto& defaults = SlidingWindowAsrConfig::defaultValue();
    // 2 s left context + 11 s chunk + 2 s right context = 15 s, or 240000 samples.
    EXPECT_EQ(defaults.windowSamples(), 240000);
    EXPECT_EQ(defaults.chunkSamples(), 176000);
    EXPECT_EQ(defaults.confirmationThreshold, 0.85);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().windowSamples(), 240000);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
    EXPECT_EQ(validationMessage(defaults), "");

    // Half the chunk, at most 1.0: 1.5 s gives 0.75, while 8 s would give 4 and is capped.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.9).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(8, 0.9).hypothesisChunkSeconds, 1.0);
    const auto custom = SlidingWindowAsrConfig::custom(12, 0.9);
    EXPECT_EQ(custom.confirmationThreshold, 0.9);
    EXPECT_EQ(custom.minContextForConfirmation, 10.0);
    EXPECT_EQ(custom.windowSamples(), 256000);
    EXPECT_EQ(validationMessage(custom),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
              "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    // 2 + 11 + 2 = 15 s meets the maximum exactly, which is still allowed.
    EXPECT_EQ(validationMessage(SlidingWindowAsrConfig::custom(11, 0.9)), "");

    // Each duration is truncated to samples before they are added.
    auto tiny = defaults;
    // 0.00001 s is 0.16 of a sample and becomes 0, leaving 176000 + 32000 = 208000.
    tiny.leftContextSeconds = 0.00001;
    EXPECT_EQ(tiny.leftContextSamples(), 0);
    EXPECT_EQ(tiny.windowSamples(), 208000);
}

TEST(SlidingWindowAsrConfig, RefusesDurationsTheScheduleCannotUse) {
    struct Case {
        // A pointer to member lets one table spoil a different field per case.
        double SlidingWindowAsrConfig::*field;
        double seconds;
        const char* message;
    };
    const double nan = std::nan("");
    const double infinity = std::numeric_limits<double>::infinity();
    // The texts are prefixes of the message. 0.00005 s is 0.8 of a sample, so it truncates to
    // none; 1e300 is finite and passes the field checks, so it must be caught by the check of the
    // sum, whose text it gets.
    for (const auto& [field, seconds, message] : {
             Case{&SlidingWindowAsrConfig::chunkSeconds, 0, "chunkSeconds = 0.0s is shorter than one sample at 16 kHz"},
             Case{&SlidingWindowAsrConfig::chunkSeconds, 0.00005, "chunkSeconds = 5e-05s is shorter than one sample"},
             Case{&SlidingWindowAsrConfig::chunkSeconds, nan, "chunkSeconds = nan must be a finite number"},
             Case{&SlidingWindowAsrConfig::leftContextSeconds, -1, "leftContextSeconds = -1.0 must be a finite number"},
             Case{&SlidingWindowAsrConfig::rightContextSeconds, infinity, "rightContextSeconds = inf must be"},
             Case{&SlidingWindowAsrConfig::minContextForConfirmation, -0.5, "minContextForConfirmation = -0.5 must"},
             Case{&SlidingWindowAsrConfig::chunkSeconds, 1e300, "leftContextSeconds + chunkSeconds"},
         }) {
        auto config = SlidingWindowAsrConfig::defaultValue();
        config.*field = seconds;
        const auto text = validationMessage(config);
        EXPECT_EQ(text.rfind(std::string("Invalid configuration: ") + message, 0), 0u) << text;
    }
}

TEST(SlidingWindowAsrConfig, ApplyingReplacesOneField) {
    const auto withLanguage = SlidingWindowAsrConfig::defaultValue().applying(Language::german);
    EXPECT_EQ(withLanguage.language, Language::german);
    // An empty optional clears the language instead of leaving it as it was.
    EXPECT_EQ(withLanguage.applying(std::optional<Language>{}).language, std::nullopt);

    TdtConfig decoder;
    decoder.maxSymbolsPerStep = 3;
    const auto applied = SlidingWindowAsrConfig::custom(4, 0.7).applying(decoder);
    EXPECT_EQ(applied.tdtConfig, decoder);
    EXPECT_EQ(applied.chunkSeconds, 4);
    // Half of 4 s is 2 s, capped at 1.0 by custom(); applying() leaves it alone.
    EXPECT_EQ(applied.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(applied.confirmationThreshold, 0.7);
    EXPECT_EQ(applied.asrConfig().tdtConfig().maxSymbolsPerStep, 3);
    EXPECT_EQ(SlidingWindowAsrConfig::defaultValue().asrConfig(), ASRConfig::defaultValue());
}

TEST(SlidingWindowAsrError, Descriptions) {
    // The cause travels as an exception_ptr, and its what() text ends the description.
    const auto underlying = std::make_exception_ptr(std::runtime_error("disk gone"));
    struct Case {
        Error error;
        const char* text;
    };
    for (const auto& [error, text] : {
             Case{Error::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
             Case{Error::audioBufferProcessingFailed(underlying), "Audio buffer processing failed: disk gone"},
             Case{Error::audioConversionFailed(underlying), "Audio conversion failed: disk gone"},
             Case{Error::modelProcessingFailed(underlying), "Model processing failed: disk gone"},
             Case{Error::invalidConfiguration("no"), "Invalid configuration: no"},
             Case{Error::modelsNotLoaded(), "ASR models have not been loaded"},
             Case{Error::bufferOverflow(), "Audio buffer overflow occurred"},
         }) {
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(SlidingWindowTranscriptionUpdate, TokensFollowTheTimings) {
    SlidingWindowTranscriptionUpdate update;
    update.tokenTimings = {{"\u2581Hel", 1, 0.0, 0.08, 0.9f}, {"lo", 2, 0.08, 0.16, 0.8f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\u2581Hel", "lo"}));
}

} // namespace
} // namespace norvox
