/*
 * Checks DftSetup against a direct double-precision sum and runs setups on several threads at
 * once. A setup is made for one length, and execute reads separate real and imaginary arrays and
 * fills two others of that length.
 */
#include "platform/dsp/DftSetup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

using platform::dsp::DftSetup;

TEST(DftSetupTest, MatchesANaiveUnscaledForwardDft) {
    // One point, a prime, a composite that is not a power of two, and a power of two.
    for (std::size_t n : {1u, 7u, 400u, 512u}) {
        auto setup = DftSetup::make(n);
        ASSERT_TRUE(setup) << n;
        EXPECT_EQ(setup->length(), n);
        std::vector<float> ri(n), ii(n), ro(n), io(n);
        for (std::size_t i = 0; i < n; ++i) {
            ri[i] = std::sin(0.37f * i) + 0.25f;
            ii[i] = std::cos(0.11f * i);
        }
        const auto keep = ri;
        setup->execute(ri.data(), ii.data(), ro.data(), io.data());
        EXPECT_EQ(ri, keep);
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0;
            for (std::size_t t = 0; t < n; ++t) {
                sum += std::complex<double>(ri[t], ii[t]) * std::polar(1.0, -2 * std::numbers::pi * k * t / n);
            }
            // The allowed error grows with the square root of the length: 0.001 for 1 point, 0.02
            // for 400.
            EXPECT_NEAR(ro[k], sum.real(), 1e-3 * std::sqrt(n)) << "n=" << n << " k=" << k;
            EXPECT_NEAR(io[k], sum.imag(), 1e-3 * std::sqrt(n)) << "n=" << n << " k=" << k;
        }
    }
    EXPECT_FALSE(DftSetup::make(0));
}

TEST(DftSetupTest, SetupsCanBeMadeAndRunOnSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<float> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            auto setup = DftSetup::make(256 + t);
            std::vector<float> ri(256 + t, 1.0f), ii(256 + t), ro(256 + t), io(256 + t);
            setup->execute(ri.data(), ii.data(), ro.data(), io.data());
            // Bin 0 is the plain sum of the input, so 256 + t ones give 256 + t. Each thread
            // writes its own slot of a vector sized beforehand, so no lock is needed.
            results[t] = ro[0];
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < 8; ++t)
        EXPECT_FLOAT_EQ(results[t], 256.0f + t);
}
