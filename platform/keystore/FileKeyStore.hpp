#pragma once

#include "platform/keystore/KeyStore.hpp"

#include <filesystem>

namespace platform::keystore {

// Items kept as files in one folder, for systems where no Secret Service runs: each item is a
// file (permissions 0600, in a folder created 0700) holding exactly the item's data, named
// after its service and account. The files give access control, not encryption at rest.
// A missing file is itemNotFound; any other failure to read is a refusal (io). Items are
// written whole and never replaced. Thread-safe (each call works on the file system alone).
class FileKeyStore : public KeyStore {
public:
    explicit FileKeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    ReadResult read(const std::string& service, const std::string& account) override;
    int add(const KeyItem& item) override;
    std::optional<std::filesystem::path> fileOf(const std::string& service, const std::string& account) const override;

    // The file that holds an item.
    std::filesystem::path itemPath(const std::string& service, const std::string& account) const;

private:
    std::filesystem::path folder_;
};

} // namespace platform::keystore
