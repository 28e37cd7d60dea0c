/*
 * Sets up the throwaway home for sealed-archive tests and reads back what was logged there. The
 * constructor points the log at a file in the home, and the destructor clears that path again,
 * since the log setting is not part of the object and would outlive it. A null main queue means
 * that the gate runs on the home's own queue.
 */
#include "tests/ParlixShell/SealedHome.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Files.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace testsupport {

SealedHome::SealedHome(platform::dispatch::Queue* mainQueue, std::shared_ptr<platform::auth::OwnerAuthenticator> owner)
    : keys_(std::make_shared<platform::keystore::MemoryKeyStore>()), log_(path() / "test.log"),
      gate({.settings = settings,
            .i18n = i18n,
            .authenticator = std::move(owner),
            .mainQueue = mainQueue ? *mainQueue : ownQueue_}) {
    parlix::setLogPath(log_);
}

SealedHome::~SealedHome() { parlix::setLogPath({}); }

void SealedHome::useFixedKey() {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    keys_->put(parlix::Secrets::keyService, parlix::Secrets::keyAccount, key);
}

std::filesystem::path SealedHome::privateRoot() const { return parlix::ArchiveStore::defaultPrivateRoot(); }

std::vector<std::string> SealedHome::logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        // The first "] " ends the time stamp, so a later one inside the text is kept: "[12:00] a]
        // b" becomes "a] b". A line without it is returned whole.
        auto end = line.find("] ");
        lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
}

void setModified(const std::filesystem::path& path, long seconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot date " << path;
}

void SealedHome::clearLog() const { std::ofstream(log_, std::ios::trunc).flush(); }

} // namespace testsupport
