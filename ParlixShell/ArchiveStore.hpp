#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlix {

// A folder of sealed objects under the private root of the data root: one file per object,
// named by its UUID in canonical upper-case form + ".pxv", each an envelope sealed for the
// store's purpose. The store keeps nothing in memory; it logs its own failures and reports them
// as false or nothing, so a damaged or foreign file never stops the application. Folders are
// 0700, files are created 0600 and written atomically; nothing here ever deletes an object on
// its own.
//
// Thread safety: no lock of its own; each object is its own file with one writer at a time,
// and readers see an envelope whole or not at all.
struct ArchiveStore {
    using TimePoint = std::chrono::system_clock::time_point;
    using Bytes = platform::crypto::Bytes;

    struct Entry {
        platform::Uuid id;
        TimePoint at; // the file's modification time; distantPast when it cannot be read
    };
    struct Loaded {
        std::vector<std::pair<platform::Uuid, Bytes>> payloads; // in entries() order
        int unreadable = 0;                                     // objects that failed to read or open
    };

    std::string purpose; // the envelope purpose
    std::string folder;  // the folder's name under the private root
    // Where the objects are kept; must outlive the store.
    std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();

    static const ArchiveStore& drafts();
    static const ArchiveStore& history();

    static constexpr TimePoint distantPast = TimePoint::min();

    // When set, the private root itself (tests only; the application never sets it).
    static void setRootOverride(std::optional<std::filesystem::path> root);
    // The data root + "private" (or the override), created 0700 and set to 0700 on every call.
    static std::filesystem::path privateRoot();
    static std::filesystem::path privateRoot(platform::files::FileSystem& files);

    // The private root + folder, created 0700 when missing.
    std::filesystem::path directory() const;
    std::filesystem::path fileFor(const platform::Uuid& id) const;

    bool write(const platform::Uuid& id, platform::crypto::ByteView payload) const;
    std::optional<Bytes> read(const platform::Uuid& id) const;
    // Objects by modification time, oldest first (a stable sort of the folder listing).
    std::vector<Entry> entries() const;
    Loaded loadAll() const;
    // Removes the object's file ("delete").
    bool remove(const platform::Uuid& id) const;
    // Removes the temporary files (".<UUID>.pxv.<UUID>.tmp") that writers killed mid-way left
    // in the folder; one a live writer still holds (its lock is taken) stays. They are never
    // read as objects. Logs how many went; gives that number. Run at start-up.
    std::size_t sweepTemporaryFiles() const;
};

} // namespace parlix
