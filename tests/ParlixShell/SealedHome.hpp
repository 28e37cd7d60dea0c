#pragma once

#include "platform/keystore/MemoryKeyStore.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/StderrCapture.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A temporary HOME for the sealed archive: an in-memory key store stands in for the system's,
// the master key is forgotten before and after (as in a new process), and the application log
// goes to a file of its own whose lines the test can read.
class SealedHome : public ParlixHome {
public:
    SealedHome();
    ~SealedHome();

    platform::keystore::MemoryKeyStore& keys() { return *keys_; }
    // Puts the master key 00 01 ... 1f in the store.
    void useFixedKey();
    std::filesystem::path privateRoot() const;

    // The texts of the log lines since the start or the last clearLog(), without time stamps.
    std::vector<std::string> logLines() const;
    void clearLog() const;

private:
    std::shared_ptr<platform::keystore::MemoryKeyStore> keys_;
    std::filesystem::path log_;
    StderrCapture quiet_;
};

// Sets a file's modification time to `seconds` after the epoch, as files written a while apart have.
void setModified(const std::filesystem::path& path, long seconds);

} // namespace testsupport
