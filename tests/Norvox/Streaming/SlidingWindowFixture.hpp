#pragma once

#include "Norvox/Streaming/SlidingWindowAsrManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace slidingtest {

namespace tdt = testsupport::tdt;
using norvox::SlidingWindowAsrConfig;
using norvox::SlidingWindowAsrManager;

// The id speech() gives frame f: firstId + f.
constexpr int firstId = 100;

// A window the fake recognizer was given: its first stream frame and how many frames it holds.
struct Window {
    std::int64_t firstFrame;
    std::int64_t frames;
    friend bool operator==(const Window&, const Window&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const Window& window) {
    return out << "[" << window.firstFrame << ", +" << window.frames << ")";
}

// `seconds` of audio with a word on every even frame (id firstId + frame) and silence between:
// a window holds fewer words than the recognizer's 150 per window.
inline std::vector<float> speech(double seconds) {
    tdt::ScriptedAudio clip;
    const auto samples = static_cast<std::int64_t>(seconds * 16000);
    for (std::int64_t frame = 0; frame * tdt::samplesPerFrame < samples; ++frame) {
        if (frame % 2 == 0) {
            clip.token(firstId + static_cast<int>(frame));
        } else {
            clip.silence();
        }
    }
    auto audio = clip.samples();
    audio.resize(static_cast<std::size_t>(samples));
    return audio;
}

// The words speech() puts in frames [first, end): "w100 w102 ...".
inline std::string wordsOfFrames(std::int64_t first, std::int64_t end) {
    std::string text;
    for (auto frame = first + first % 2; frame < end; frame += 2)
        text += (text.empty() ? "w" : " w") + std::to_string(firstId + frame);
    return text;
}

// Hands the samples to the engine in buffers of `slice` samples.
inline void stream(SlidingWindowAsrManager& engine, const std::vector<float>& samples, std::size_t slice = 16000) {
    for (std::size_t at = 0; at < samples.size(); at += slice) {
        const auto count = std::min(slice, samples.size() - at);
        engine.streamAudio(testsupport::audio::monoBuffer(std::span<const float>(samples).subspan(at, count)));
    }
}

// Fake TDT bundles (v3) in a temporary folder and engines on them; the log captured and the
// fake call counts reset.
class SlidingWindowTest : public ::testing::Test {
protected:
    SlidingWindowTest() { tdt::FakeCallLog::reset(); }

    // `pieces` replace generated pieces; `encoderParameters` go to the fake encoder.
    norvox::AsrModels models(std::map<int, std::string> pieces = {}, const std::string& encoderParameters = "{}") {
        auto spec = tdt::specFor(norvox::AsrModelVersion::v3);
        spec.pieces = std::move(pieces);
        spec.encoderParameters = encoderParameters;
        const auto folder = dir.path() / std::to_string(++bundles_);
        tdt::writeTdtBundle(folder, spec);
        return norvox::AsrModels::loadLocal(folder, norvox::AsrModelVersion::v3);
    }
    std::shared_ptr<SlidingWindowAsrManager> started(const SlidingWindowAsrConfig& config = {},
                                                     const norvox::AsrModels* bundle = nullptr) {
        auto engine = SlidingWindowAsrManager::create(config);
        engine->loadModels(bundle ? *bundle : models());
        engine->startStreaming(norvox::AudioSource::microphone);
        return engine;
    }

    // The windows of speech() the fake recognizer decoded, in order.
    static std::vector<Window> windows() {
        std::vector<Window> result;
        for (const auto& call : tdt::FakeCallLog::preprocessorCalls()) {
            const auto first = call.firstFrame ? call.firstFrame->token - firstId : -1;
            result.push_back({first, (call.audioLength + tdt::samplesPerFrame - 1) / tdt::samplesPerFrame});
        }
        return result;
    }

    testsupport::TempHome home;
    testsupport::TempDir dir;
    testsupport::LogCapture log;

private:
    int bundles_ = 0;
};

} // namespace slidingtest
