#pragma once

#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NemotronFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nemotrontest {

namespace nemotron = testsupport::nemotron;
using norvox::StreamingNemotronAsrManager;

inline constexpr std::size_t smallChunk = 5120; // 4 encoder frames of the small geometry

// The fake kinds registered, model folders written into a temporary folder, engines loaded
// from them and the log captured.
class NemotronEngineTest : public ::testing::Test {
protected:
    std::filesystem::path bundle(const nemotron::NemotronBundleSpec& spec = {}) {
        return nemotron::writeNemotronBundle(models.path() / std::to_string(++bundles_), spec);
    }
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const nemotron::NemotronBundleSpec& spec = {}) {
        auto engine = std::make_unique<StreamingNemotronAsrManager>();
        engine->loadModelsFrom(bundle(spec));
        kinds.log().reset(); // the load-time probe is not part of what tests count
        return engine;
    }
    // The spec of a folder with the built-in 2240 ms geometry and no metadata.json.
    static nemotron::NemotronBundleSpec builtIn() {
        nemotron::NemotronBundleSpec spec;
        spec.geometry = norvox::NemotronStreamingConfig{};
        spec.writeMetadata = false;
        return spec;
    }
    static void append(StreamingNemotronAsrManager& engine, const std::vector<float>& samples) {
        engine.appendAudio(*testsupport::audio::monoBuffer(samples));
    }
    static void stream(StreamingNemotronAsrManager& engine, const std::vector<float>& samples) {
        append(engine, samples);
        engine.processBufferedAudio();
    }
    // The start times of the timings, in 80 ms frames.
    static std::vector<long> startFrames(const std::vector<norvox::TokenTiming>& timings) {
        std::vector<long> frames;
        frames.reserve(timings.size());
        for (const auto& timing : timings)
            frames.push_back(std::lround(timing.startTime / 0.08));
        return frames;
    }

    testsupport::TempHome home;
    testsupport::TempDir models;
    testsupport::LogCapture log;
    nemotron::NemotronFakeKinds kinds;

private:
    int bundles_ = 0;
};

// The transcripts the partial callback received, in order.
struct Partials {
    std::mutex lock;
    std::vector<std::string> texts;

    void attach(StreamingNemotronAsrManager& engine) {
        engine.setPartialCallback([this](const std::string& text) {
            const std::lock_guard guard(lock);
            texts.push_back(text);
        });
    }
};

} // namespace nemotrontest
