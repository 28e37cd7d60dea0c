#pragma once

#include "platform/core/FileSystem.hpp"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// A file system for tests that hands every call to another one (the real one by default)
// unless a fault set up beforehand applies:
// - a failing operation: chosen operations on chosen paths fail with a chosen errno, from the
//   n-th match on and a number of times (a failing fsync, a refused rename, EPERM in a folder);
// - a full disk: once a byte budget is written, a write puts down what still fits and fails
//   with ENOSPC, and availableSpace() reports what is left;
// - a crash: from a chosen operation on, every operation fails with EIO and nothing reaches the
//   file system any more, as if the process had died between two steps. What was written
//   before stays on disk for the test to inspect, temporary files included.
// It records every operation it was asked for, so that a test can look up the step to fail or
// crash at. Files it opened close their real descriptor when destroyed, even after a crash.
//
// Thread safety: all members may be called from any thread; the faults, the budget and the
// record are guarded by one mutex, which is never held while the other file system works.
class FaultInjectingFileSystem final : public FileSystem {
public:
    enum class Operation {
        open,
        read,
        write,
        truncate,
        sync,
        close,
        status,
        lock,
        resolve,
        list,
        createDirectory,
        remove,
        rename,
        link,
        setPermissions,
        syncDirectory,
        availableSpace,
    };
    // Chooses the paths a fault applies to (for a rename or a link: either of its two paths).
    using PathMatch = std::function<bool(const std::filesystem::path&)>;

    struct Fault {
        Operation operation = Operation::write; // what fails
        int error = EIO;                        // the errno it fails with
        PathMatch matches = {};                 // the paths it applies to; empty: every path
        int skip = 0;                           // matching calls that still succeed first (count)
        int times = -1;                         // failures before it is spent; -1: never spent
    };

    // One operation asked for, in order.
    struct Event {
        Operation operation;
        std::filesystem::path path; // for a rename or a link: its source
        bool failed;                // a fault, the full disk or the crash stopped it
    };

    // Path matches for the common cases: the path itself, the entries directly inside a
    // folder, anything below a folder, names ending in a suffix.
    static PathMatch is(const std::filesystem::path& path);
    static PathMatch directlyIn(const std::filesystem::path& folder);
    static PathMatch below(const std::filesystem::path& folder);
    static PathMatch endingWith(std::string suffix);

    explicit FaultInjectingFileSystem(FileSystem& base = FileSystem::standard()) : base_(base) {}

    void inject(Fault fault);
    // Writes through this object may put down `bytes` more in total; then the disk is full.
    void limitSpace(std::uint64_t bytes);
    // Crashes at the (skip+1)-th matching call of `operation`: it and every call after it fail.
    void crashAt(Operation operation, PathMatch matches = {}, int skip = 0);
    // Crashes at the call after the first `count` calls from now.
    void crashAfter(std::size_t count);
    bool crashed() const;
    // Drops every fault, the budget and the crash; the record stays.
    void heal();

    std::vector<Event> events() const;
    // How many recorded calls of `operation` touched a path that `matches` (every path when empty).
    std::size_t count(Operation operation, const PathMatch& matches = {}) const;

    std::unique_ptr<File> open(const std::filesystem::path& path, const OpenOptions& options) override;
    std::optional<FileStatus> status(const std::filesystem::path& path, FollowLinks follow) override;
    std::filesystem::path resolve(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> list(const std::filesystem::path& folder) override;
    void createDirectory(const std::filesystem::path& path, mode_t mode) override;
    void remove(const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    void syncDirectory(const std::filesystem::path& folder) override;
    std::uint64_t availableSpace(const std::filesystem::path& path) override;

private:
    class FaultyFile;
    struct Crash {
        Operation operation;
        PathMatch matches;
        int skip;
    };

    // Records the call and throws when a fault or the crash stops it.
    void check(Operation operation, const std::filesystem::path& path, const std::filesystem::path* other = nullptr);
    // check() for a write of `size` bytes; gives the part that still fits on the disk.
    std::size_t admitWrite(const std::filesystem::path& path, std::size_t size);
    // Under the mutex: the errno that stops the call, or 0.
    int failureLocked(Operation operation, const std::filesystem::path& path, const std::filesystem::path* other);
    static bool applies(const PathMatch& matches, const std::filesystem::path& path,
                        const std::filesystem::path* other);

    FileSystem& base_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::optional<std::uint64_t> budget_; // bytes still writable
    std::optional<Crash> crash_;
    std::optional<std::size_t> crashAfter_; // calls left before the crash
    bool crashed_ = false;
    std::vector<Event> events_;
};

std::string_view name(FaultInjectingFileSystem::Operation operation);

} // namespace platform::files
