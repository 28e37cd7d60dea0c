/*
 * Launches the helper process, cuts its output into lines and keeps the latest decoded state for
 * readers on other threads. Core does the work and is held by a shared pointer, so handlers and
 * timers can hold it weakly and find out that it is gone. Output flows from the child's handler
 * through the queue into consume(), decode() and cache(), while snapshot() reads the result under
 * the mutex. A failed launch and an ended helper both go through lost(), which schedules the next
 * start(). After stop() the stopped flag keeps start() and retry() from doing anything.
 */
#include "ParlixShell/Media/MediaRemoteBridge.hpp"

#include "platform/core/Json.hpp"
#include "platform/core/Process.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace parlix {

struct MediaRemoteBridge::Core : std::enable_shared_from_this<Core> {
    Core(Dependencies d, platform::dispatch::Queue& q) : deps(std::move(d)), queue(q) {}

    void start();
    void retry();
    void consume(std::uint64_t from, const std::string& bytes);
    void ended(std::uint64_t from);
    void stop();
    void lost();
    void cache(std::optional<MediaWatch::NowPlaying> state);
    std::optional<MediaWatch::NowPlaying> snapshot() const;
    platform::media::ChildHandlers handlersFor(std::uint64_t from);

    Dependencies deps;
    platform::dispatch::Queue& queue;

    mutable std::mutex lock; // guards latest and updatedAt
    std::optional<MediaWatch::NowPlaying> latest;
    std::optional<double> updatedAt; // uptime on the queue's clock

    // Bridge queue only:
    std::unique_ptr<platform::media::ChildProcess> process;
    // Rises on each start, loss and stop: a first helper gets 1, its loss makes 2 and the restart
    // makes 3, so late output tagged 1 no longer matches.
    std::uint64_t generation = 0; // of the current helper; older handlers' work is dropped
    std::string buffer;
    bool stopped = false;
};

platform::media::ChildHandlers MediaRemoteBridge::Core::handlersFor(std::uint64_t from) {
    std::weak_ptr<Core> weak = weak_from_this();
    auto onQueue = [weak](std::function<void(Core&)> work) {
        if (auto core = weak.lock()) {
            // The weak pointer is locked a second time because the core may be destroyed between
            // posting and running.
            core->queue.post([weak, work = std::move(work)] {
                if (auto alive = weak.lock()) work(*alive);
            });
        }
    };
    return {
        .onOutput =
            [onQueue, from](std::string bytes) {
                if (!bytes.empty())
                    onQueue([from, bytes = std::move(bytes)](Core& core) { core.consume(from, bytes); });
            },
        .onExit = [onQueue, from](int) { onQueue([from](Core& core) { core.ended(from); }); },
    };
}

void MediaRemoteBridge::Core::start() {
    if (stopped || process) return;
    const auto from = ++generation;
    // A half line left by the previous helper would otherwise be glued to the first line of the
    // new one.
    buffer.clear();
    long parent = deps.parentPid != 0 ? deps.parentPid : platform::process::currentId();
    try {
        process = deps.launcher.launch({deps.helper, {std::to_string(parent)}}, handlersFor(from));
    } catch (const std::exception&) {
        lost();
    }
}

// The helper is gone or never came: no state, and another try later.
void MediaRemoteBridge::Core::lost() {
    ++generation;
    process.reset();
    cache(std::nullopt);
    retry();
}

void MediaRemoteBridge::Core::retry() {
    if (stopped) return;
    std::weak_ptr<Core> weak = weak_from_this();
    queue.postAfter(deps.restartDelay, [weak] {
        if (auto core = weak.lock()) core->start();
    });
}

void MediaRemoteBridge::Core::consume(std::uint64_t from, const std::string& bytes) {
    if (from != generation || !process) return;
    buffer += bytes;
    // Complete lines first: only output without a line feed counts against the cap, so a burst
    // of whole lines is never thrown away.
    std::size_t begin = 0;
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', begin)) {
        // A line that does not decode stores unknown, replacing an earlier good state.
        cache(decode(std::string_view(buffer).substr(begin, end - begin)));
        begin = end + 1;
    }
    // Of "a\nb\nc" only "c" stays, waiting for its line feed.
    buffer.erase(0, begin);
    if (buffer.size() > deps.maxUnparsed) {
        buffer.clear();
        cache(std::nullopt);
    }
}

void MediaRemoteBridge::Core::ended(std::uint64_t from) {
    if (from != generation || !process) return;
    lost();
}

void MediaRemoteBridge::Core::stop() {
    stopped = true;
    ++generation;
    if (process) process->terminate();
    process.reset();
    cache(std::nullopt);
}

void MediaRemoteBridge::Core::cache(std::optional<MediaWatch::NowPlaying> state) {
    std::lock_guard guard(lock);
    // Time and state change under one lock, so a reader never pairs an old state with a new time.
    updatedAt = state ? std::optional(queue.clock().uptime()) : std::nullopt;
    latest = std::move(state);
}

std::optional<MediaWatch::NowPlaying> MediaRemoteBridge::Core::snapshot() const {
    std::lock_guard guard(lock);
    if (!updatedAt) return std::nullopt;
    double age = queue.clock().uptime() - *updatedAt;
    // With the default of 2.0 s, a state stored at 10.0 is returned up to 12.0 and is unknown at
    // 12.1.
    if (age < 0 || age > deps.freshness) return std::nullopt;
    return latest;
}

MediaRemoteBridge::MediaRemoteBridge(Dependencies dependencies) {
    platform::dispatch::Queue* queue = dependencies.queue;
    if (!queue) {
        ownQueue_ = std::make_unique<platform::dispatch::SerialQueue>(queueLabel);
        queue = ownQueue_.get();
    }
    core_ = std::make_shared<Core>(std::move(dependencies), *queue);
    // The launch is posted too, because process, buffer and generation have no lock and belong to
    // the queue.
    queue->post([core = core_] { core->start(); });
}

MediaRemoteBridge::~MediaRemoteBridge() { stop(); }

std::optional<MediaWatch::NowPlaying> MediaRemoteBridge::snapshot() const { return core_->snapshot(); }

void MediaRemoteBridge::stop() {
    core_->queue.sync([core = core_] { core->stop(); });
}

std::optional<MediaWatch::NowPlaying> MediaRemoteBridge::decode(std::string_view line) {
    // With exceptions turned off, a malformed line yields a discarded value, which fails the
    // object test below.
    auto event = platform::Json::parse(line.begin(), line.end(), nullptr, false);
    if (!event.is_object()) return std::nullopt;
    auto field = [&](const char* key, auto check) -> const platform::Json* {
        auto found = event.find(key);
        // A field of the wrong type counts as absent, so "playing":1 makes the whole line unknown.
        return found != event.end() && ((*found).*check)() ? &*found : nullptr;
    };
    const auto* available = field("available", &platform::Json::is_boolean);
    if (!available || !available->get<bool>()) return std::nullopt;
    const auto* playing = field("playing", &platform::Json::is_boolean);
    const auto* hasItem = field("hasItem", &platform::Json::is_boolean);
    const auto* owner = field("owner", &platform::Json::is_string);
    if (!playing || !hasItem || !owner) return std::nullopt;
    auto name = owner->get<std::string>();
    if (name.size() > maxOwnerBytes) return std::nullopt;
    return MediaWatch::NowPlaying::from(playing->get<bool>(), hasItem->get<bool>(), std::move(name));
}

std::filesystem::path MediaRemoteBridge::helperBesideExecutable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // An executable at "/opt/app/parlix" gives "/opt/app/parlix-nowplaying"; if the link cannot be
    // read, the bare name remains.
    return error ? std::filesystem::path(helperName) : executable.parent_path() / helperName;
}

} // namespace parlix
