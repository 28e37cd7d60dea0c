/*
 * Puts a gate in front of another file system: an operation goes through check(), or admitWrite()
 * for a write, before the base sees it. The gate asks failureLocked() for an errno, records an
 * event and throws if the call is to fail, so a refused call never reaches the base. FaultyFile
 * sends calls on open files through the same gate, so faults, budget, crash state and record are
 * shared by the owner and its files. The mutex covers the decision and its event but not the
 * base's work, so events stand in order of decision.
 */
#include "platform/core/FaultInjectingFileSystem.hpp"

#include "platform/core/PlatformError.hpp"

#include <algorithm>

namespace platform::files {

// A file of the base file system whose every call passes the owner's checks first.
class FaultInjectingFileSystem::FaultyFile final : public File {
public:
    // The file keeps a plain reference to its owner, so the owner must outlive every file it
    // opened.
    FaultyFile(FaultInjectingFileSystem& owner, std::unique_ptr<File> base) : owner_(owner), base_(std::move(base)) {}

    const std::filesystem::path& path() const override { return base_->path(); }
    void write(std::span<const std::byte> bytes) override {
        // The budget is charged before the base writes. With 10 bytes left, a write of 16 puts
        // down the first 10 and then throws ENOSPC; with none left the base gets an empty span.
        const auto fits = owner_.admitWrite(path(), bytes.size());
        base_->write(bytes.first(fits));
        if (fits < bytes.size()) throw PlatformError::posix(ENOSPC, path().string());
    }
    std::size_t read(std::span<std::byte> into) override {
        owner_.check(Operation::read, path());
        return base_->read(into);
    }
    std::size_t readAt(std::uint64_t offset, std::span<std::byte> into) override {
        // Counts as Operation::read, so read() and readAt() use up the same skips and times.
        owner_.check(Operation::read, path());
        return base_->readAt(offset, into);
    }
    void truncate(std::uint64_t size) override {
        owner_.check(Operation::truncate, path());
        base_->truncate(size);
    }
    void sync() override {
        owner_.check(Operation::sync, path());
        base_->sync();
    }
    FileStatus status() override {
        owner_.check(Operation::status, path());
        return base_->status();
    }
    bool tryLock() override {
        owner_.check(Operation::lock, path());
        return base_->tryLock();
    }
    void close() override {
        // When the check throws, the base file stays open until this object is destroyed.
        owner_.check(Operation::close, path());
        base_->close();
    }

private:
    FaultInjectingFileSystem& owner_;
    std::unique_ptr<File> base_;
};

std::string_view name(FaultInjectingFileSystem::Operation operation) {
    using Operation = FaultInjectingFileSystem::Operation;
    switch (operation) {
    case Operation::open: return "open";
    case Operation::read: return "read";
    case Operation::write: return "write";
    case Operation::truncate: return "truncate";
    case Operation::sync: return "sync";
    case Operation::close: return "close";
    case Operation::status: return "status";
    case Operation::lock: return "lock";
    case Operation::resolve: return "resolve";
    case Operation::list: return "list";
    case Operation::createDirectory: return "createDirectory";
    case Operation::remove: return "remove";
    case Operation::rename: return "rename";
    case Operation::link: return "link";
    case Operation::setPermissions: return "setPermissions";
    case Operation::syncDirectory: return "syncDirectory";
    case Operation::availableSpace: return "availableSpace";
    }
    // Reached only by a value outside the enumerators; a new enumerator needs its own case above.
    return "?";
}

FaultInjectingFileSystem::PathMatch FaultInjectingFileSystem::is(const std::filesystem::path& path) {
    // The comparison is on text alone: "a/x/../b" matches "a/b", but links are not resolved and a
    // relative path never equals an absolute one.
    return [path = path.lexically_normal()](const std::filesystem::path& candidate) {
        return candidate.lexically_normal() == path;
    };
}

FaultInjectingFileSystem::PathMatch FaultInjectingFileSystem::directlyIn(const std::filesystem::path& folder) {
    return [folder = folder.lexically_normal()](const std::filesystem::path& candidate) {
        return candidate.lexically_normal().parent_path() == folder;
    };
}

FaultInjectingFileSystem::PathMatch FaultInjectingFileSystem::below(const std::filesystem::path& folder) {
    return [folder = folder.lexically_normal()](const std::filesystem::path& candidate) {
        // For the folder "/a", "/a/b/c" gives "b/c" and matches, "/a" itself gives "." and "/ab"
        // gives "../ab". The result is empty when no relative form exists, which must be ruled out
        // before begin() is dereferenced.
        const auto inside = candidate.lexically_normal().lexically_relative(folder);
        return !inside.empty() && inside != "." && *inside.begin() != "..";
    };
}

FaultInjectingFileSystem::PathMatch FaultInjectingFileSystem::endingWith(std::string suffix) {
    return [suffix = std::move(suffix)](const std::filesystem::path& candidate) {
        // Compares the end of the whole path as given, not normalised, so a suffix may span a
        // separator: "/a.tmp" matches "logs/a.tmp".
        return candidate.string().ends_with(suffix);
    };
}

void FaultInjectingFileSystem::inject(Fault fault) {
    std::lock_guard lock(mutex_);
    // Order matters: failureLocked() tries faults in the order they were injected, and the first
    // one ready to fail decides the errno.
    faults_.push_back(std::move(fault));
}

void FaultInjectingFileSystem::limitSpace(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier budget; bytes written before this call do not count.
    budget_ = bytes;
}

void FaultInjectingFileSystem::crashAt(Operation operation, PathMatch matches, int skip) {
    std::lock_guard lock(mutex_);
    crash_ = Crash{operation, std::move(matches), skip};
}

void FaultInjectingFileSystem::crashAfter(std::size_t count) {
    std::lock_guard lock(mutex_);
    // With a count of 2, the next two calls pass this counter and the third finds it at 0 and
    // crashes.
    crashAfter_ = count;
}

bool FaultInjectingFileSystem::crashed() const {
    std::lock_guard lock(mutex_);
    return crashed_;
}

void FaultInjectingFileSystem::heal() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    budget_.reset();
    crash_.reset();
    crashAfter_.reset();
    // Files opened before the crash work again too, since they ask this same flag.
    crashed_ = false;
}

std::vector<FaultInjectingFileSystem::Event> FaultInjectingFileSystem::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t FaultInjectingFileSystem::count(Operation operation, const PathMatch& matches) const {
    std::lock_guard lock(mutex_);
    // Failed calls count as well. The matcher runs under the mutex, here and in failureLocked(),
    // so it must not call back into this object: the mutex is not recursive.
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& event) {
        return event.operation == operation && (!matches || matches(event.path));
    }));
}

bool FaultInjectingFileSystem::applies(const PathMatch& matches, const std::filesystem::path& path,
                                       const std::filesystem::path* other) {
    // The empty test comes first because calling an empty std::function throws.
    return !matches || matches(path) || (other && matches(*other));
}

// Changes the counters as it decides, so it must run exactly once per operation. The crash is
// looked at before the faults and wins over them.
int FaultInjectingFileSystem::failureLocked(Operation operation, const std::filesystem::path& path,
                                            const std::filesystem::path* other) {
    if (crashed_) return EIO;
    if (crashAfter_) {
        if (*crashAfter_ == 0) {
            crashed_ = true;
            return EIO;
        }
        // Counted before the faults are tried, so a call that a fault then stops uses up one as
        // well.
        --*crashAfter_;
    }
    if (crash_ && crash_->operation == operation && applies(crash_->matches, path, other)) {
        if (crash_->skip > 0) {
            --crash_->skip;
        } else {
            crashed_ = true;
            return EIO;
        }
    }
    for (auto& fault : faults_) {
        if (fault.operation != operation || fault.times == 0 || !applies(fault.matches, path, other)) continue;
        // A skipping fault uses up one skip and lets later faults try the same call. If the first
        // read fault has skip 1 and the second skip 0, the first read lowers the one and fails by
        // the other.
        if (fault.skip > 0) {
            --fault.skip;
            continue;
        }
        // Counts down to 0, where the test above passes the fault over; a negative value is left
        // alone and so never runs out.
        if (fault.times > 0) --fault.times;
        return fault.error;
    }
    return 0;
}

void FaultInjectingFileSystem::check(Operation operation, const std::filesystem::path& path,
                                     const std::filesystem::path* other) {
    std::lock_guard lock(mutex_);
    const int error = failureLocked(operation, path, other);
    // Recorded before the throw, so refused calls show up too. An error the base raises later is
    // not marked here, because the base has not been asked yet.
    events_.push_back({operation, path, error != 0});
    if (error != 0) throw PlatformError::posix(error, path.string());
}

std::size_t FaultInjectingFileSystem::admitWrite(const std::filesystem::path& path, std::size_t size) {
    std::lock_guard lock(mutex_);
    const int error = failureLocked(Operation::write, path, nullptr);
    auto fits = size;
    if (error == 0 && budget_) {
        // With a budget of 100, two writes of 60 get 60 and then 40, and the second is recorded as
        // failed. The result never exceeds size, so the cast loses nothing.
        fits = static_cast<std::size_t>(std::min<std::uint64_t>(size, *budget_));
        *budget_ -= fits;
    }
    events_.push_back({Operation::write, path, error != 0 || fits < size});
    if (error != 0) throw PlatformError::posix(error, path.string());
    // A short result is not thrown here: the caller must first write the part that fits and then
    // report ENOSPC.
    return fits;
}

std::unique_ptr<File> FaultInjectingFileSystem::open(const std::filesystem::path& path, const OpenOptions& options) {
    // Checked first, so a refused open neither creates nor truncates anything.
    check(Operation::open, path);
    return std::make_unique<FaultyFile>(*this, base_.open(path, options));
}

std::optional<FileStatus> FaultInjectingFileSystem::status(const std::filesystem::path& path, FollowLinks follow) {
    check(Operation::status, path);
    return base_.status(path, follow);
}

std::filesystem::path FaultInjectingFileSystem::resolve(const std::filesystem::path& path) {
    check(Operation::resolve, path);
    return base_.resolve(path);
}

std::vector<std::filesystem::path> FaultInjectingFileSystem::list(const std::filesystem::path& folder) {
    check(Operation::list, folder);
    return base_.list(folder);
}

void FaultInjectingFileSystem::createDirectory(const std::filesystem::path& path, mode_t mode) {
    check(Operation::createDirectory, path);
    base_.createDirectory(path, mode);
}

void FaultInjectingFileSystem::remove(const std::filesystem::path& path) {
    check(Operation::remove, path);
    base_.remove(path);
}

void FaultInjectingFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both paths go to the matchers, but the event and the error name only the source.
    check(Operation::rename, from, &to);
    base_.rename(from, to);
}

void FaultInjectingFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
    check(Operation::link, from, &to);
    base_.link(from, to);
}

void FaultInjectingFileSystem::setPermissions(const std::filesystem::path& path, mode_t mode) {
    check(Operation::setPermissions, path);
    base_.setPermissions(path, mode);
}

void FaultInjectingFileSystem::syncDirectory(const std::filesystem::path& folder) {
    check(Operation::syncDirectory, folder);
    base_.syncDirectory(folder);
}

std::uint64_t FaultInjectingFileSystem::availableSpace(const std::filesystem::path& path) {
    check(Operation::availableSpace, path);
    const auto available = base_.availableSpace(path);
    // Locked only after the base has answered. If the base reports 500 bytes and 40 are left in
    // the budget, the result is 40.
    std::lock_guard lock(mutex_);
    return budget_ ? std::min(available, *budget_) : available;
}

} // namespace platform::files
