#pragma once

#include "tests/support/TempHome.hpp"
#include "tests/support/TestProgram.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace testsupport {

// A PulseAudio server of the test's own, in a temporary folder: a null sink ("quiet") and a
// pipe source ("feed", 32-bit float mono at 16 kHz) whose samples the test writes. PULSE_SERVER
// in the process environment (libpulse reads it there) points at it while the object lives,
// so PulseAudio clients of this process reach it and nothing of the machine's own sound. The server also ends by itself
// after 30 s without a client, so a crashed test leaves none behind.
class PrivateSoundServer {
public:
    static constexpr const char* program = "/usr/bin/pulseaudio";
    static constexpr const char* sourceName = "feed";
    static constexpr double sampleRate = 16000; // Hz of the pipe source

    // Whether the server program is installed; the tests that need it are skipped without it.
    static bool available() { return TestProgram::installed(program); }

    // Throws std::runtime_error when the server does not come up in time.
    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Writes samples into the pipe source, as a microphone would deliver them.
    void feed(std::span<const float> samples) const;

private:
    TempDir folder_;
    std::filesystem::path socket_;
    std::filesystem::path pipe_;
    std::unique_ptr<TestProgram> server_;
    std::optional<std::string> previousAddress_;
};

} // namespace testsupport
