#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/keystore/KeyStore.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace platform::keystore {

// Items kept as files in one folder, for systems where no Secret Service runs: each item is a
// file (permissions 0600, in a folder created 0700) holding exactly the item's data, named
// after its service and account. The files give access control, not encryption at rest.
// A missing file is itemNotFound; any other failure to read is a refusal (io). As a shell's
// key files are, a stored item is trusted only as a regular file (not a link) owned by the
// process's user and closed to group and others, in a folder of that user that neither group
// nor others may write; anything else is a refusal too, never "no key". Items are written
// whole and never replaced; what a killed write leaves is removed when the store is next used. Thread-safe (each call
// works on the file system alone).
class FileKeyStore : public KeyStore {
public:
    // `files` must outlive the store.
    explicit FileKeyStore(std::filesystem::path folder, files::FileSystem& files = files::FileSystem::standard())
        : folder_(std::move(folder)), files_(files) {}

    ReadResult read(const std::string& service, const std::string& account) override;
    int add(const KeyItem& item) override;
    std::optional<std::filesystem::path> fileOf(const std::string& service, const std::string& account) const override;

    // The file that holds an item.
    std::filesystem::path itemPath(const std::string& service, const std::string& account) const;

private:
    // Why the folder may not hold trusted items, naming the check and the folder; nothing when
    // it may. Throws PlatformError ENOENT when it is missing.
    std::optional<std::string> folderRefusal() const;
    // Removes what a kill during add() can leave: a staged item not yet linked to its name, or
    // already linked (a second name of the item, which must not outlive it). A staging file of
    // a live add() is locked and kept. Failures are ignored.
    void removeAbandonedStaging() const;

    std::filesystem::path folder_;
    files::FileSystem& files_;
};

} // namespace platform::keystore
