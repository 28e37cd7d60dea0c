/*
 * Starts a child process with its standard output on a pipe and reports output and exit through
 * handlers. launch() prepares the pipe, the eventfd and the spawn options, spawns, fills a Shared
 * and hands it to a SpawnedChild, which starts one thread in readOutput() and one in awaitExit().
 * The two threads are independent, so onExit may run before the last onOutput, or at the same
 * time. Destroying the SpawnedChild kills the process and ends both threads.
 */
#include "platform/media/SpawnProcessLauncher.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/core/PlatformError.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace platform::media {
namespace {

using files::Descriptor;

// posix_spawn's two option objects, destroyed on every path.
struct SpawnOptions {
    SpawnOptions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnOptions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnOptions(const SpawnOptions&) = delete;
    SpawnOptions& operator=(const SpawnOptions&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Inherited entries that an override replaces are dropped, so no overridden name appears twice
// with two values. With PATH overridden, the inherited PATH entry is skipped and the new one is
// added at the end.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!overrides.contains(std::string(name))) entries.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        entries.push_back(name + "=" + value);
    return entries;
}

// The result borrows the strings' buffers and ends with the null pointer that posix_spawn needs.
// `texts` must outlive it and stay unchanged, since growing the vector could move the characters.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

void runGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        // Handlers run on our threads; an exception must not end the process.
    }
}

// What the child object and its two threads share; the threads keep it alive on their own.
struct Shared {
    pid_t pid = 0;
    ChildHandlers handlers;
    Descriptor output;
    Descriptor wake; // an eventfd that tells the reader to stop early
    std::mutex mutex;
    bool reaped = false; // guards against signalling a reused process id
};

// Passes output on in chunks of at most 65536 bytes. An empty string tells the handler that the
// output has ended or could not be read further; a reader stopped through `wake` sends no such
// mark.
void readOutput(const std::shared_ptr<Shared>& shared) {
    std::array<char, 65536> chunk{};
    std::array<pollfd, 2> watched{{{shared->output.get(), POLLIN, 0}, {shared->wake.get(), POLLIN, 0}}};
    while (true) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor is looked at before the output, so a child being destroyed stops
        // here even while more output is waiting.
        if (watched[1].revents != 0) return;
        // With no wake event, poll() returned for the output: data, hang-up or error. The read
        // therefore does not block, and a hang-up with nothing left gives 0.
        auto count = ::read(shared->output.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            runGuarded([&] { shared->handlers.onOutput({}); });
            return;
        }
        runGuarded([&] { shared->handlers.onOutput(std::string(chunk.data(), static_cast<std::size_t>(count))); });
    }
}

void awaitExit(const std::shared_ptr<Shared>& shared) {
    siginfo_t info{};
    // Wait without reaping first, so the id stays ours while terminate() may still signal it.
    while (::waitid(P_PID, static_cast<id_t>(shared->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        // The process has already ended, so waitpid() returns promptly and the lock is held only
        // briefly. Reaping and setting `reaped` under one lock leaves signal() no moment in which
        // the id is free but still looks usable.
        std::lock_guard lock(shared->mutex);
        while (::waitpid(shared->pid, &status, 0) < 0 && errno == EINTR) {
        }
        shared->reaped = true;
    }
    runGuarded([&] { shared->handlers.onExit(status); });
}

class SpawnedChild final : public ChildProcess {
public:
    explicit SpawnedChild(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        reader_ = std::thread([s = shared_] { readOutput(s); });
        waiter_ = std::thread([s = shared_] { awaitExit(s); });
    }

    // The kill lets the waiter finish. The reader needs the wake-up as well, because a grandchild
    // may still hold the pipe's write end and keep it from closing. Joining waits for a handler
    // that is still running.
    ~SpawnedChild() override {
        signal(SIGKILL);
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(shared_->wake.get(), &one, sizeof one);
        finish(waiter_);
        finish(reader_);
    }

    void terminate() override { signal(SIGTERM); }
    long pid() const override { return shared_->pid; }

private:
    void signal(int number) {
        // The check and the kill must share the lock, or the waiter could reap the process between
        // them and the id could go to another one.
        std::lock_guard lock(shared_->mutex);
        if (!shared_->reaped) ::kill(shared_->pid, number);
    }
    // A handler may drop its own child; its thread then runs on by itself.
    static void finish(std::thread& thread) {
        if (!thread.joinable()) return;
        // A thread cannot join itself. Once detached it still has its own shared_ptr to Shared, so
        // its state outlives this object.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread reader_;
    std::thread waiter_;
};

// The posix_spawn family returns the error number and does not report it through errno.
void check(int result, const std::string& path) {
    if (result != 0) throw PlatformError::posix(result, path);
}

} // namespace

std::unique_ptr<ChildProcess> SpawnProcessLauncher::launch(const LaunchRequest& request, ChildHandlers handlers) {
    const std::string path = request.executable.string();
    std::array<int, 2> pipeEnds{};
    // Close-on-exec keeps the pipe out of children that other threads launch meanwhile; one
    // holding the write end would delay the end of output.
    if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) throw PlatformError::posix(errno, path);
    Descriptor readEnd(pipeEnds[0]);
    Descriptor writeEnd(pipeEnds[1]);
    Descriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) throw PlatformError::posix(errno, path);

    SpawnOptions options;
    check(posix_spawn_file_actions_addopen(&options.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), path);
    // The copy made by dup2 does not carry close-on-exec, so standard output stays open in the new
    // program.
    check(posix_spawn_file_actions_adddup2(&options.actions, writeEnd.get(), STDOUT_FILENO), path);
    check(posix_spawn_file_actions_addopen(&options.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0), path);
    // File actions run in the order they were added, so this must follow the dup2: it closes every
    // descriptor from 3 up, including the original write end.
    check(posix_spawn_file_actions_addclosefrom_np(&options.actions, STDERR_FILENO + 1), path);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    check(posix_spawnattr_setsigmask(&options.attributes, &none), path);
    check(posix_spawnattr_setsigdefault(&options.attributes, &all), path);
    // Without these flags the mask and the default set above are ignored. Ignored signals and the
    // mask would otherwise pass through exec to the child.
    check(posix_spawnattr_setflags(&options.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF), path);

    // By convention the first argument is the program's own path.
    std::vector<std::string> arguments{path};
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    auto argv = pointers(arguments);
    auto environment = childEnvironment(environment_);
    auto envp = pointers(environment);

    auto shared = std::make_shared<Shared>();
    shared->handlers = std::move(handlers);
    int result =
        posix_spawn(&shared->pid, path.c_str(), &options.actions, &options.attributes, argv.data(), envp.data());
    if (result != 0) throw PlatformError::posix(result, path);
    writeEnd = Descriptor(); // the child holds the only write end now, so its end closes the pipe
    // The descriptors and the pid must be in place before SpawnedChild is built, because its
    // constructor starts the threads that use them.
    shared->output = std::move(readEnd);
    shared->wake = std::move(wake);
    return std::make_unique<SpawnedChild>(std::move(shared));
}

} // namespace platform::media
