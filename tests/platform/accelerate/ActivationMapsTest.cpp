/*
 * Checks the activation maps against double-precision reference functions. A table pairs a pointer
 * to each map with its reference, and the first test takes that table through the portable form
 * and whichever vector forms the machine offers. All forms see one shared input list, first
 * writing to a separate array and then in place, and the two results must agree exactly. The
 * second test runs short arrays through the fastest form and checks that nothing past the count is
 * written.
 */
#include "platform/accelerate/ActivationMaps.hpp"

#include "tests/support/KernelForms.hpp"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace platform::accelerate {
namespace {

// Used both by the leakyRelu reference and as the parameter passed to the maps in the first test,
// so the two sides work with the same float value.
constexpr float leakySlope = 0.1f;

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

struct ActivationCase {
    const char* name;
    ActivationMaps::Map ActivationMaps::*map;
    double (*reference)(double);
};

const ActivationCase activationCases[] = {
    {"exp", &ActivationMaps::exp, [](double x) { return std::exp(x); }},
    {"sigmoid", &ActivationMaps::sigmoid, logistic},
    {"tanh", &ActivationMaps::tanh, [](double x) { return std::tanh(x); }},
    {"silu", &ActivationMaps::silu, [](double x) { return x * logistic(x); }},
    {"erf", &ActivationMaps::erf, [](double x) { return std::erf(x); }},
    {"geluExact", &ActivationMaps::geluExact, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
    {"geluTanh", &ActivationMaps::geluTanh,
     [](double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }},
    {"geluSigmoid", &ActivationMaps::geluSigmoid, [](double x) { return x * logistic(1.702 * x); }},
    {"leakyRelu", &ActivationMaps::leakyRelu, [](double x) { return x >= 0 ? x : leakySlope * x; }},
};

// Random values over the range activations see, then tiny, large, boundary and special ones;
// an odd count, so the last lanes go through the padded vector.
std::vector<float> activationInputs() {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-12.0f, 12.0f);
    // With the 22 pairs and the NaN below, the list has 997 + 44 + 1 = 1042 elements, which leaves
    // 2 over after full vectors of 8 or of 16.
    std::vector<float> values(997);
    for (auto& v : values)
        v = value(random);
    const float inf = std::numeric_limits<float>::infinity();
    for (const float v : {0.0f, 1e-38f, 1e-30f, 1e-7f, 1e-3f, 0.49f, 0.5f,  0.624f, 0.625f, 1.0f,  3.0f,
                          9.0f, 20.0f,  50.0f,  87.0f, 88.7f, 88.8f, 89.0f, 100.0f, 1e4f,   1e30f, inf}) {
        values.push_back(v);
        values.push_back(-v);
    }
    values.push_back(std::numeric_limits<float>::quiet_NaN());
    return values;
}

// Within the stated bound of the double-precision function, infinities and NaNs as it gives them
// (a float overflowing where the double does not counts as infinite).
void expectMatches(const ActivationCase& c, const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double expected = c.reference(x[i]);
        // exp(88.8) is about 3.7e38, finite as a double but beyond the largest float of about
        // 3.4e38, so it narrows to infinity; exp(88.7) still fits.
        const auto asFloat = static_cast<float>(expected);
        // Must come first, because a NaN fails any comparison. The references do produce them:
        // silu at minus infinity is -inf * 0.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(y[i])) << c.name << "(" << x[i] << ") = " << y[i];
        } else if (std::isinf(asFloat)) {
            EXPECT_EQ(y[i], asFloat) << c.name << "(" << x[i] << ")";
        } else {
            // The absolute part shrinks with x below 1, so results near zero must stay accurate
            // too: at x = 1e-3 it allows only 1e-9, and tanh(0) must be exactly 0.
            const double bound = 4e-6 * std::abs(expected) + 1e-6 * std::min(1.0, std::abs(static_cast<double>(x[i])));
            EXPECT_NEAR(y[i], expected, bound) << c.name << "(" << x[i] << ")";
        }
    }
}

TEST(ActivationMaps, EveryFormFollowsTheFunctionsOverTheirWholeRange) {
    std::vector<const ActivationMaps*> forms{&ActivationMaps::portable()};
    for (const auto& [form, name] : {std::pair{ActivationMaps::avx2(), "avx2"}, {ActivationMaps::avx512(), "avx512"}}) {
        if (form)
            forms.push_back(form);
        else
            testsupport::tellFormNotRun("activation", name);
    }
    // The forms are added from narrowest to widest, so the last one present must be the one
    // fastest() picks.
    EXPECT_STREQ(ActivationMaps::fastest().name, forms.back()->name);
    const auto x = activationInputs();
    for (const auto* form : forms) {
        SCOPED_TRACE(form->name);
        for (const auto& c : activationCases) {
            std::vector<float> y(x.size(), -1.0f);
            (form->*c.map)(x.data(), x.size(), leakySlope, y.data());
            expectMatches(c, x, y);
            auto inPlace = x;
            (form->*c.map)(inPlace.data(), inPlace.size(), leakySlope, inPlace.data());
            // Exact equality is wanted here, not closeness; NaN differs from itself and needs its
            // own test.
            for (std::size_t i = 0; i < x.size(); ++i)
                ASSERT_TRUE(inPlace[i] == y[i] || (std::isnan(inPlace[i]) && std::isnan(y[i]))) << c.name;
        }
    }
}

TEST(ActivationMaps, ShortArraysWriteOnlyTheirOwnElements) {
    // Covers an empty array, arrays shorter than one vector, and one element more than 8 and 16
    // lanes.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{17}}) {
        std::vector<float> x(count, 0.5f), y(count + 4, -7.0f);
        ActivationMaps::fastest().geluExact(x.data(), count, 0, y.data());
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_NEAR(y[i], 0.5 * 0.5 * (1 + std::erf(0.5 / std::sqrt(2.0))), 1e-6);
        for (std::size_t i = count; i < y.size(); ++i)
            EXPECT_EQ(y[i], -7.0f) << "wrote past " << count;
    }
}

} // namespace
} // namespace platform::accelerate
