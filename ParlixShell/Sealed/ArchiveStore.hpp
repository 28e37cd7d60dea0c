#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlix {

class Secrets;

// A folder of sealed objects under the private root of the data root: one file per object,
// named by its UUID in canonical upper-case form + ".pxv", each an envelope sealed for the
// store's purpose. The store keeps nothing in memory; it logs its own failures and reports them
// as false or nothing, so a damaged or foreign file never stops the application. Folders are
// 0700, files are created 0600 and written atomically; nothing here ever deletes an object on
// its own. Objects are read only as regular files of at most maximumObjectBytes, never through
// a link or by waiting on a FIFO; a private root or store folder that is a link or another
// user's is refused.
//
// Thread safety: no lock of its own; each object is its own file with one writer at a time,
// and readers see an envelope whole or not at all. The envelopes' Secrets must outlive it.
class ArchiveStore {
public:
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

    static constexpr TimePoint distantPast = TimePoint::min();
    // The largest object file read or written (bytes): the draft of the longest recording (45
    // minutes of 16 kHz float samples, 172.8 MB) with its envelope, and room to spare. A larger
    // file is refused unread.
    static constexpr std::uint64_t maximumObjectBytes = std::uint64_t{256} << 20;

    // The objects are kept through the file system, which must outlive the store.
    ArchiveStore(const Secrets& secrets, std::filesystem::path privateRoot, std::string purpose, std::string folder,
                 platform::files::FileSystem& files = platform::files::FileSystem::standard());

    // The store of crash-safety drafts ("draft" envelopes in "drafts") and of the history
    // ("history" in "history") under the private root.
    static ArchiveStore drafts(const Secrets& secrets, const std::filesystem::path& privateRoot);
    static ArchiveStore history(const Secrets& secrets, const std::filesystem::path& privateRoot);

    // The data root + "private".
    static std::filesystem::path defaultPrivateRoot();
    // Creates the private root 0700 when missing and sets it to 0700 (a failure is ignored);
    // returns it.
    static const std::filesystem::path& prepareRoot(platform::files::FileSystem& files,
                                                    const std::filesystem::path& root);

    const std::string& purpose() const { return purpose_; } // the envelope purpose
    const std::string& folder() const { return folder_; }   // the folder's name under the private root
    // The private root, prepared on every call.
    std::filesystem::path privateRoot() const;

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

private:
    // directory() and fileFor(), refused (PlatformError) when the private root or the folder is
    // a link, no folder or another user's: what every operation on objects goes through.
    std::filesystem::path ownDirectory() const;
    std::filesystem::path objectFile(const platform::Uuid& id) const;

    const Secrets* secrets_;
    std::filesystem::path root_;
    std::string purpose_;
    std::string folder_;
    std::reference_wrapper<platform::files::FileSystem> files_;
};

} // namespace parlix
