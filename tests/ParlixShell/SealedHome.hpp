#pragma once

#include "ParlixShell/Flow/AppServices.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Sealed/Secrets.hpp"
#include "platform/auth/OwnerAuthenticator.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/keystore/MemoryKeyStore.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/StderrCapture.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A temporary HOME for the sealed archive: an in-memory key store stands in for the system's,
// the envelopes, drafts, history and owner lock are fresh objects over it (as in a new
// process), and the application log goes to a file of its own whose lines the test can read.
// The owner lock runs on `mainQueue` with `owner`'s prompts; by default on a queue of its own
// where no prompt can be shown.
class SealedHome : public ParlixHome {
private:
    std::shared_ptr<platform::keystore::MemoryKeyStore> keys_;
    std::filesystem::path log_;
    StderrCapture quiet_;
    platform::dispatch::ManualClock ownClock_;
    platform::dispatch::ManualQueue ownQueue_{ownClock_};

public:
    explicit SealedHome(platform::dispatch::Queue* mainQueue = nullptr,
                        std::shared_ptr<platform::auth::OwnerAuthenticator> owner = nullptr);
    ~SealedHome();

    platform::keystore::MemoryKeyStore& keys() { return *keys_; }
    const std::shared_ptr<platform::keystore::MemoryKeyStore>& keyStore() const { return keys_; }
    // Puts the master key 00 01 ... 1f in the store.
    void useFixedKey();
    std::filesystem::path privateRoot() const;

    // The home's services as the application is given them, with these settings' choices.
    parlix::AppServices services(const parlix::SettingsChoices& choices) {
        return {.settings = settings,
                .i18n = i18n,
                .vault = vault,
                .drafts = drafts,
                .history = history,
                .gate = gate,
                .choices = choices};
    }

    // The texts of the log lines since the start or the last clearLog(), without time stamps.
    std::vector<std::string> logLines() const;
    void clearLog() const;

    parlix::Secrets secrets{{.keyStore = keys_, .privateRoot = privateRoot()}};
    parlix::Drafts drafts{parlix::ArchiveStore::drafts(secrets, privateRoot())};
    parlix::ArchiveGate gate;
    parlix::History history{{.store = parlix::ArchiveStore::history(secrets, privateRoot()),
                             .gate = gate,
                             .i18n = i18n,
                             .supportFolder = supportFolder()}};
};

// Sets a file's modification time to `seconds` after the epoch, as files written a while apart have.
void setModified(const std::filesystem::path& path, long seconds);

} // namespace testsupport
