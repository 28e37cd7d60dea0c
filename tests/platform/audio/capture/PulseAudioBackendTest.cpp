// The PulseAudio backend against a sound server of the test's own: its devices are listed as
// the server has them, and a capture records what is fed into the server's pipe source.
#include "platform/audio/capture/PulseAudioBackend.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/ProcessHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace platform::audio::capture;
using testsupport::PrivateSoundServer;

namespace {

constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

// The samples a capture delivered, from its delegate queue.
class Recording final : public SampleBufferDelegate {
public:
    void didOutput(SampleBuffer buffer) override {
        std::lock_guard lock(mutex_);
        if (buffer.samples) samples_.insert(samples_.end(), buffer.samples->begin(), buffer.samples->end());
        arrived_.notify_all();
    }
    // Waits until at least `count` samples came; all of them.
    std::vector<float> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return samples_.size() >= count; });
        return samples_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<float> samples_;
};

class PulseAudioBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one reason to skip: the server program is not installed here.
        if (!PrivateSoundServer::available()) GTEST_SKIP() << "no PulseAudio server program";
        server = std::make_unique<PrivateSoundServer>();
        audio = std::make_unique<PulseAudioBackend>();
    }
    // The device with this unique identifier.
    std::optional<DeviceID> device(const std::string& uid) {
        for (auto id : audio->deviceIDs().value_or(std::vector<DeviceID>{})) {
            if (audio->uid(id) == uid) return id;
        }
        return std::nullopt;
    }

    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    std::unique_ptr<PrivateSoundServer> server;
    std::unique_ptr<PulseAudioBackend> audio;
};

} // namespace

TEST_F(PulseAudioBackendTest, TheServersSourcesAreTheDevices) {
    auto feed = device(PrivateSoundServer::sourceName);
    ASSERT_TRUE(feed) << "the pipe source is listed";
    EXPECT_EQ(audio->inputStreamChannels(*feed), std::vector<std::uint32_t>{1});
    EXPECT_EQ(audio->nominalSampleRate(*feed, PropertyScope::input), PrivateSoundServer::sampleRate);
    EXPECT_TRUE(audio->hasDevice(PrivateSoundServer::sourceName));
    auto monitor = device("quiet.monitor");
    ASSERT_TRUE(monitor) << "the null sink's monitor is listed";
    EXPECT_EQ(audio->inputStreamChannels(*monitor), std::vector<std::uint32_t>{}) << "a monitor is no input";
    EXPECT_FALSE(audio->hasDevice("no-such-source"));
}

TEST_F(PulseAudioBackendTest, ACaptureRecordsTheSamplesFedIntoThePipe) {
    platform::dispatch::SerialQueue buffers("capture-test");
    auto recording = std::make_shared<Recording>();
    auto session = audio->makeSession(PrivateSoundServer::sourceName, {16000, 1}, recording, buffers);
    session->startRunning();

    // A ramp no silence or noise can imitate, fed in pieces as a microphone delivers it.
    std::vector<float> fed(8000);
    for (std::size_t i = 0; i < fed.size(); ++i)
        fed[i] = 0.25f + static_cast<float>(i) / 32000.0f;
    for (std::size_t at = 0; at < fed.size(); at += 800)
        server->feed(std::span(fed).subspan(at, 800));
    auto recorded = recording->waitFor(fed.size());
    session->stopRunning();

    auto start = std::find(recorded.begin(), recorded.end(), fed.front());
    ASSERT_NE(start, recorded.end()) << "the first sample fed never arrived (" << recorded.size() << " recorded)";
    ASSERT_GE(static_cast<std::size_t>(recorded.end() - start), fed.size());
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), start)) << "the samples arrive as fed, in order";
}
