#pragma once

#include <filesystem>

namespace parlix {

// The data root: the per-user folder of the sealed archive and the model folders. It is named
// by the storage identity, not by the application's name, so a renamed application finds the
// same data. Thread-safe.
class StorageIdentity {
public:
    StorageIdentity() = delete;

    // The per-user data folder + "pro.tovrek.parlix.pro", computed on each call; creates nothing.
    static std::filesystem::path root();
};

} // namespace parlix
