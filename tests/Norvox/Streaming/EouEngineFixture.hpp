#pragma once

#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/EouFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace eoutest {

namespace eou = testsupport::eou;
using norvox::StreamingChunkSize;
using norvox::StreamingEouAsrManager;

// What the engine's callbacks received, in order. The callbacks run inside the engine's
// operations, so a test reads this after the operation has returned.
struct Callbacks {
    std::mutex lock;
    std::vector<std::string> events; // "partial: <text>" or "eou: <text>"

    void attach(StreamingEouAsrManager& engine) {
        engine.setPartialCallback([this](const std::string& text) { add("partial: " + text); });
        engine.setEouCallback([this](const std::string& text) { add("eou: " + text); });
    }
    void add(std::string event) {
        const std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }
};

// Fake bundles in a temporary folder, engines loaded from them, NRVX_EOU_FUSED hidden, the log
// captured and the fake call counts reset.
class EouEngineTest : public ::testing::Test {
protected:
    EouEngineTest() { eou::FakeCallLog::reset(); }

    std::filesystem::path bundle(StreamingChunkSize size, eou::EouBundleSpec spec = {}) {
        spec.chunkSize = size;
        const auto folder = models.path() / std::string(norvox::modelSubdirectory(size)) / std::to_string(++bundles_);
        return eou::writeEouBundle(folder, spec);
    }
    std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, eou::EouBundleSpec spec = {},
                                                   int debounceMs = 1280) {
        auto engine = std::make_unique<StreamingEouAsrManager>(nullptr, size, debounceMs);
        engine->loadModelsFrom(bundle(size, std::move(spec)));
        return engine;
    }
    static void append(StreamingEouAsrManager& engine, const std::vector<float>& samples) {
        engine.appendAudio(*testsupport::audio::monoBuffer(samples));
    }
    static void stream(StreamingEouAsrManager& engine, const std::vector<float>& samples) {
        append(engine, samples);
        engine.processBufferedAudio();
    }
    void setFused(std::optional<std::string> value) {
        fused_.reset(); // overrides nest: the earlier one goes first
        fused_ = std::make_unique<platform::Environment::ScopedOverride>("NRVX_EOU_FUSED", std::move(value));
    }

    testsupport::TempHome home;
    testsupport::TempDir models;
    testsupport::LogCapture log;

private:
    int bundles_ = 0;
    std::unique_ptr<platform::Environment::ScopedOverride> fused_ =
        std::make_unique<platform::Environment::ScopedOverride>("NRVX_EOU_FUSED", std::nullopt);
};

} // namespace eoutest
