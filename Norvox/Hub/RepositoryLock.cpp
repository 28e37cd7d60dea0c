/*
 * Serializes work on a repository folder in two layers: an entry shared by all locks of one path
 * orders the threads of this process, and a locked file orders processes. The constructor claims
 * the entry first and then waits for the file; the destructor gives up both once the outermost
 * lock ends.
 */
#include "Norvox/Hub/RepositoryLock.hpp"

#include "Norvox/Hub/ModelFolder.hpp"

#include "platform/core/CancellationError.hpp"
#include "platform/core/Files.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace norvox {
namespace fs = std::filesystem;

struct RepositoryLock::Entry {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    int depth = 0;                               // guarded by mutex
    // Still null while the claiming thread waits for the file, so depth tells whether the folder
    // is taken.
    std::unique_ptr<platform::files::File> file; // the locked file while depth > 0
};

namespace {

using namespace std::chrono_literals;

// Entries live as long as some lock of their folder does.
struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<RepositoryLock::Entry>> entries;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::shared_ptr<RepositoryLock::Entry> entryFor(const fs::path& folder) {
    auto& state = registry();
    std::lock_guard lock(state.mutex);
    // A new slot and an expired one both yield null below and get a fresh entry.
    auto& slot = state.entries[folder];
    auto entry = slot.lock();
    if (!entry) {
        entry = std::make_shared<RepositoryLock::Entry>();
        slot = entry;
    }
    // Runs after the slot is filled, so the entry being returned survives while dead paths leave
    // the map.
    std::erase_if(state.entries, [](const auto& item) { return item.second.expired(); });
    return entry;
}

// Takes the advisory lock of another process's view, polling so cancellation is noticed.
std::unique_ptr<platform::files::File> lockFile(platform::files::FileSystem& files, const fs::path& folder,
                                                const platform::CancellationToken& token) {
    // "models/repo" uses "models/.repo.lock", beside the folder, so deleting the folder leaves the
    // lock file in place.
    auto path = folder.parent_path() / ("." + folder.filename().string() + ".lock");
    platform::files::createDirectories(files, path.parent_path());
    auto file = files.open(path, {.access = platform::files::Access::readWrite, .create = true});
    while (!file->tryLock()) {
        if (!token.waitFor(50ms)) throw platform::CancellationError();
    }
    return file;
}

} // namespace

RepositoryLock::RepositoryLock(const fs::path& folder, const platform::CancellationToken& token,
                               platform::files::FileSystem& files) {
    const auto normalized = modelfolder::normalized(fs::absolute(folder)); // "repo/" is "repo"
    entry_ = entryFor(normalized);
    std::unique_lock lock(entry_->mutex);
    const auto self = std::this_thread::get_id();
    // Without this case a nested lock would wait for its own thread forever.
    if (entry_->depth > 0 && entry_->owner == self) {
        ++entry_->depth;
        return;
    }
    while (entry_->depth > 0) {
        token.throwIfCancelled();
        // The timeout matters because cancelling the token does not signal this condition
        // variable.
        entry_->released.wait_for(lock, 50ms);
    }
    token.throwIfCancelled();
    // Claimed for this thread; the other process's lock is awaited without holding the mutex.
    entry_->owner = self;
    // Set before unlocking, so other threads keep waiting while this one polls for the file.
    entry_->depth = 1;
    lock.unlock();
    std::unique_ptr<platform::files::File> file;
    try {
        file = lockFile(files, normalized, token);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the claim is undone here and
        // waiters are woken.
        lock.lock();
        entry_->depth = 0;
        entry_->owner = {};
        entry_->released.notify_all();
        throw;
    }
    lock.lock();
    entry_->file = std::move(file);
}

RepositoryLock::~RepositoryLock() {
    std::lock_guard lock(entry_->mutex);
    if (--entry_->depth > 0) return;
    entry_->file.reset(); // closing releases the other processes' lock
    entry_->owner = {};
    entry_->released.notify_all();
}

} // namespace norvox
