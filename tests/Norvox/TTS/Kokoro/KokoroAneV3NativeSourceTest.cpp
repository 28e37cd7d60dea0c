/*
 * Checks how a source built from JSON parameters turns a pitch curve into a waveform, and a
 * waveform into magnitudes and phases. The expected waveforms come from two references written out
 * here: a double-precision formula for short curves, and a float recipe that repeats the rounding
 * which matters on long ones. The spectrum is compared with a plain triple loop over the same
 * basis tables. Refused parameters and inputs are checked by exact message, so rewording an error
 * breaks these tests.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using norvox::KokoroAneV3Error;
using norvox::KokoroAneV3NativeSource;
using testsupport::failureOf;
namespace fixtures = testsupport::kokoro;

namespace {

// Takes the same path as real parameters, decoding JSON and then constructing, so a test using it
// also depends on both steps accepting the default fixture.
KokoroAneV3NativeSource fixtureSource() {
    return KokoroAneV3NativeSource(KokoroAneV3NativeSource::Parameters::fromJson(fixtures::nativeSourceJson()));
}

// The waveform's closed form in double precision: out[k] = tanh(b + Σ_h w_h (a + v 0.1 sin φ_h(k))),
// with φ_h interpolated between frame phases 2π × 300 × Σ_j f0[j] h / 24000 / 300 ... per frame.
std::vector<double> closedForm(const std::vector<double>& f0) {
    const auto weights = fixtures::nativeSourceWeights();
    const auto n = f0.size();
    // Starts at the fixture's bias, 0.05, so the nine harmonics can be added straight onto it;
    // each pitch value yields 300 samples.
    std::vector<double> out(300 * n, 0.05);
    for (int h = 1; h <= 9; ++h) {
        std::vector<double> frame(n);
        double cycles = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // The current value is added before the phase is stored, so frame 0 does not start at
            // phase zero: 220 at h = 1 gives 220 / 24000 × 300 = 2.75 cycles.
            cycles += f0[j] * h / 24000;
            frame[j] = cycles * 2 * std::numbers::pi * 300;
        }
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Sample centres are mapped to frame centres and clamped at both ends. Samples 0 to
            // 149 therefore hold the first frame's phase (k = 149 gives -0.0017, clamped to 0) and
            // the last 150 hold the final one.
            const double position =
                std::clamp((static_cast<double>(k) + 0.5) / 300 - 0.5, 0.0, static_cast<double>(n - 1));
            const auto i0 = static_cast<std::size_t>(position);
            // At the last frame i0 + 1 would run past the end; the fraction is 0 there, so
            // repeating the index changes nothing.
            const auto i1 = std::min(i0 + 1, n - 1);
            const double fraction = position - static_cast<double>(i0);
            const double phase = (1 - fraction) * frame[i0] + fraction * frame[i1];
            // Voicing is taken from the frame that contains the sample and is not interpolated, so
            // it switches abruptly at multiples of 300 while the phase glides across the boundary.
            const double voiced = f0[k / 300] > 10 ? 1 : 0;
            const double noise = (voiced * 0.003 + (1 - voiced) * (0.1 / 3)) * 0.01;
            out[k] += weights[static_cast<std::size_t>(h - 1)] * (noise + voiced * 0.1 * std::sin(phase));
        }
    }
    // The tanh is applied once to the finished sum; squashing each harmonic separately would give
    // another curve.
    for (auto& value : out)
        value = std::tanh(value);
    return out;
}

// The waveform by the model's own single-precision recipe, step by step: per frame, the ratio
// f0 h / 24000 summed 300 times in float, divided by 300 and accumulated in double; the frame
// phase single(acc) × 6.283185 × 300; float interpolation at half-sample centres.
std::vector<float> singlePrecisionRecipe(const std::vector<float>& f0) {
    const auto weights = fixtures::nativeSourceWeights();
    const auto n = f0.size();
    std::vector<float> out(300 * n, 0.05f);
    for (int h = 1; h <= 9; ++h) {
        std::vector<float> frame(n);
        double accumulated = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const float ratio = (f0[j] * static_cast<float>(h)) / 24000.0f;
            // Multiplying by 300 instead of adding 300 times would round differently, and the
            // difference would build up over a long curve.
            float sum = 0;
            for (int copy = 0; copy < 300; ++copy)
                sum += ratio;
            accumulated += static_cast<double>(sum / 300.0f);
            // Only the running total is double. It is narrowed before the two float
            // multiplications, whose order also affects the rounding.
            frame[j] = (static_cast<float>(accumulated) * 6.283185f) * 300.0f;
        }
        for (std::size_t k = 0; k < out.size(); ++k) {
            // Multiplies by a rounded reciprocal rather than dividing by 300, as the two can
            // differ in the last bit.
            float position = (static_cast<float>(k) + 0.5f) * 0.0033333334f - 0.5f;
            position = std::max(std::min(position, static_cast<float>(n - 1)), 0.0f);
            const auto i0 = static_cast<std::size_t>(position);
            const auto i1 = std::min(i0 + 1, n - 1);
            const float fraction = position - static_cast<float>(i0);
            const float phase = (1 - fraction) * frame[i0] + fraction * frame[i1];
            const float voiced = f0[k / 300] > 10 ? 1.0f : 0.0f;
            const float noise = (voiced * 0.003f + (1 - voiced) * 0.033333335f) * 0.01f;
            out[k] = out[k] + weights[static_cast<std::size_t>(h - 1)] * (noise + voiced * (std::sin(phase) * 0.1f));
        }
    }
    for (auto& value : out)
        value = std::tanh(value);
    return out;
}

} // namespace

TEST(KokoroAneV3NativeSource, LongCurvesFollowTheSinglePrecisionRecipeNotTheIdealClosedForm) {
    // 4000 values of a moving pitch with unvoiced stretches: far along the curve the recipe's
    // float sums and its factor 6.283185 (not 2π) move the phase well away from the ideal.
    std::vector<float> f0(4000);
    std::vector<double> ideal(f0.size());
    for (std::size_t j = 0; j < f0.size(); ++j) {
        // The first 40 values of every 500 are zero and the rest run from 90 to 262. These whole
        // numbers are exact in float, so both references get identical input and differ only in
        // their arithmetic.
        f0[j] = j % 500 < 40 ? 0.0f : 90.0f + static_cast<float>(j % 173);
        ideal[j] = f0[j];
    }
    const auto wave = fixtureSource().waveform(f0);
    const auto recipe = singlePrecisionRecipe(f0);
    const auto closed = closedForm(ideal);
    ASSERT_EQ(wave.size(), recipe.size());
    double fromRecipe = 0;
    double fromIdeal = 0;
    for (std::size_t k = 0; k < wave.size(); ++k) {
        fromRecipe = std::max(fromRecipe, static_cast<double>(std::abs(wave[k] - recipe[k])));
        // Compares the two references with each other, not with the tested output. It shows that
        // the curve separates them by far more than the 1e-6 tolerance, without which the first
        // check would prove little.
        fromIdeal = std::max(fromIdeal, std::abs(static_cast<double>(recipe[k]) - closed[k]));
    }
    EXPECT_LE(fromRecipe, 1e-6);
    EXPECT_GT(fromIdeal, 1e-2); // so a double-precision or 2π evaluation would be caught
}

TEST(KokoroAneV3NativeSource, RefusesParametersOfWrongLengthsOrNonFiniteValues) {
    struct Case {
        const char* name;
        fixtures::NativeSourceOptions options;
    };
    // Each case spoils one property and leaves the others at their defaults. The expected sizes
    // are 9 weights and 11 × 20 = 220 basis values, so 219 is one short.
    for (const auto& c : std::vector<Case>{{"10 weights", {.weightCount = 10}},
                                           {"219 basis values", {.basisCount = 219}},
                                           {"a bias beyond the float range", {.hugeBias = true}}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] {
                      KokoroAneV3NativeSource(
                          KokoroAneV3NativeSource::Parameters::fromJson(fixtures::nativeSourceJson(c.options)));
                  }),
                  "Invalid input: Invalid native source parameters");
    }
    // This is a copy, so the NaN can be set directly. JSON has no NaN literal, and this route
    // shows that the constructor checks values itself instead of relying on the decoder.
    auto parameters = fixtureSource().parameters();
    parameters.linearBias = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { KokoroAneV3NativeSource{parameters}; }),
              "Invalid input: Invalid native source parameters");

    // Decoding errors pass through; the file is read through the file layer.
    EXPECT_THROW(KokoroAneV3NativeSource::Parameters::fromJson(R"({"linear_weights": []})"), platform::Json::exception);
    // All four keys are present but a weight is a boolean. Expecting the JSON exception type means
    // decoding must fail before the wrong lengths are reported as invalid parameters.
    EXPECT_THROW(KokoroAneV3NativeSource::Parameters::fromJson(
                     R"({"linear_weights": [true], "linear_bias": 0, "real_basis": [], "imag_basis": []})"),
                 platform::Json::exception);
    const testsupport::TempHome home;
    platform::files::writeAtomically(home.path() / "native-source.json", fixtures::nativeSourceJson());
    EXPECT_EQ(KokoroAneV3NativeSource::load(platform::files::FileSystem::standard(), home.path() / "native-source.json")
                  .parameters()
                  .linearWeights,
              fixtures::nativeSourceWeights());
}

TEST(KokoroAneV3NativeSource, WaveformFollowsTheClosedFormAndItsEdgeCases) {
    const auto source = fixtureSource();
    // A two-value curve, one voiced value and one not, against a double-precision evaluation.
    const auto wave = source.waveform(std::vector<float>{220.0f, 8.0f});
    const auto expected = closedForm({220.0, 8.0});
    ASSERT_EQ(wave.size(), 600u);
    double worst = 0;
    for (std::size_t k = 0; k < wave.size(); ++k)
        worst = std::max(worst, std::abs(wave[k] - expected[k]));
    // Looser than the long-curve tolerance because the reference is the ideal formula; over two
    // values the float drift stays small enough for it.
    EXPECT_LT(worst, 1e-4);

    // N = 1: every harmonic keeps the constant phase P[0], so all 300 samples are equal.
    const auto single = source.waveform(std::vector<float>{150.0f});
    EXPECT_EQ(std::count(single.begin(), single.end(), single.front()), 300);

    // Exactly 10 is unvoiced, 10.5 voiced; all-zero curves give tanh(b + 0.00033333335 Σw).
    const auto sumOfWeights = 0.1f * 45;
    const auto unvoiced = source.waveform(std::vector<float>{10.0f, 10.0f});
    // Sample 450 is the first one past the centre of the second frame, where the phase is clamped
    // to that frame's value.
    EXPECT_NEAR(unvoiced[450], std::tanh(0.05f + 0.00033333335f * sumOfWeights), 1e-6);
    const auto zeros = source.waveform(std::vector<float>(3, 0.0f));
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), zeros.front()), 900);
    EXPECT_NEAR(zeros.front(), std::tanh(0.05f + 0.00033333335f * sumOfWeights), 1e-6);
    // At sample 450 the first harmonic has reached 2 × 10.5 × 300 / 24000 = 0.2625 cycles, close
    // to the sine's peak, so voicing visibly moves the output.
    const auto voiced = source.waveform(std::vector<float>{10.5f, 10.5f});
    EXPECT_NE(voiced[450], unvoiced[450]);

    // 4000 is the longest accepted curve, and 4001 below is the first refused length. The NaN sits
    // in second place, so checking only the first value would not catch it.
    EXPECT_EQ(source.waveform(std::vector<float>(4000, 100.0f)).size(), 1200000u);
    for (const auto& bad : {std::vector<float>{}, std::vector<float>(4001, 100.0f),
                            std::vector<float>{100.0f, std::numeric_limits<float>::quiet_NaN()},
                            std::vector<float>{std::numeric_limits<float>::infinity()}}) {
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { source.waveform(bad); }),
                  "Invalid input: Expected 1...4000 finite F0 frames");
    }
}

TEST(KokoroAneV3NativeSource, SpectrumIsTheBasisProductOverEdgeRepeatedFrames) {
    const auto source = fixtureSource();
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // Windows advance by 5 samples, giving 1 + samples / 5 frames in integer division: 4 samples
    // still make one, 5 make two and 37 make eight.
    for (const auto& c : std::vector<Case>{{1, 1}, {4, 1}, {5, 2}, {37, 8}}) {
        SCOPED_TRACE(c.samples);
        std::vector<float> wave(c.samples);
        for (std::size_t i = 0; i < wave.size(); ++i)
            wave[i] = std::sin(0.7f * static_cast<float>(i)) + 0.25f;
        const auto out = source.spectrum(wave);
        // The output holds 11 rows of magnitudes followed by 11 rows of phases, each row running
        // over the frames.
        ASSERT_EQ(out.size(), 22 * c.frames);

        // A naive triple loop over the edge-repeated signal.
        const auto real = fixtures::nativeSourceRealBasis();
        const auto imag = fixtures::nativeSourceImagBasis();
        // Indexes before the start read the first sample and those past the end read the last, so
        // a one-sample wave fills a whole window. The index is signed because it can reach -10.
        const auto sample = [&](long i) {
            return wave[static_cast<std::size_t>(std::clamp(i, 0L, long(wave.size()) - 1))];
        };
        for (std::size_t b = 0; b < 11; ++b) {
            for (std::size_t t = 0; t < c.frames; ++t) {
                double re = 0, im = 0;
                for (std::size_t j = 0; j < 20; ++j) {
                    // The cast comes before the subtraction, since 5 * t + j is unsigned and would
                    // wrap below 10. Window t covers samples 5t - 10 to 5t + 9.
                    const double x = sample(static_cast<long>(5 * t + j) - 10);
                    re += real[b * 20 + j] * x;
                    im += imag[b * 20 + j] * x;
                }
                // The two end bins count as purely real, so their phase can only be 0 or π,
                // depending on the sign of re.
                if (b == 0 || b == 10) im = 0;
                EXPECT_NEAR(out[b * c.frames + t], std::sqrt(re * re + im * im + 1e-14), 1e-4);
                // Near zero magnitude the angle is governed by rounding, so phases are compared
                // only where the bin has enough energy.
                if (std::hypot(re, im) > 1e-3) {
                    EXPECT_NEAR(out[(11 + b) * c.frames + t], std::atan2(im, re), 1e-3);
                }
            }
        }
    }

    // Zeros: magnitudes are the square root of the floor; bins 0 and 10 have phase 0 or π.
    const auto silent = source.spectrum(std::vector<float>(10, 0.0f));
    // Ten samples give three frames, so the first 33 values are the magnitudes, each sqrt(1e-14) =
    // 1e-7.
    for (std::size_t i = 0; i < 33; ++i)
        EXPECT_NEAR(silent[i], 1e-7, 1e-9);
    for (const auto bin : {0u, 10u}) {
        for (std::size_t t = 0; t < 3; ++t) {
            const auto phase = silent[(std::size_t{11} + bin) * 3 + t];
            // Either value is right for silence: atan2 of a positive zero gives 0 or π depending
            // on whether the real part is +0 or -0.
            EXPECT_TRUE(phase == 0.0f || phase == static_cast<float>(std::numbers::pi)) << phase;
        }
    }
    for (const auto& bad : {std::vector<float>{}, std::vector<float>{0.0f, std::numeric_limits<float>::infinity()}}) {
        EXPECT_EQ(failureOf<KokoroAneV3Error>([&] { source.spectrum(bad); }),
                  "Invalid input: Expected finite nonempty waveform");
    }
}
