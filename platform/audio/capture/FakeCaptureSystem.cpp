/*
 * Simulates capture devices, sessions and their failures in memory. makeSession creates a session
 * for an added device and keeps it, so that a test can fetch it and feed buffers to its delegate.
 * Disconnections and session errors reach the registered observers. Buffers and notices are posted
 * to the receiver's queue rather than handed over directly. mutex_ guards devices, sessions and
 * the planned setup failure, while the observer list has a lock of its own.
 */
#include "platform/audio/capture/FakeCaptureSystem.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace platform::audio::capture {

FakeCaptureSession::FakeCaptureSession(std::string uid, OutputSettings settings,
                                       std::shared_ptr<SampleBufferDelegate> delegate, dispatch::Queue& queue)
    : uid_(std::move(uid)), settings_(settings), delegate_(std::move(delegate)), queue_(queue) {}

void FakeCaptureSession::startRunning() {
    std::lock_guard lock(mutex_);
    running_ = true;
    // Counts calls, not changes of state: starting a running session adds one as well.
    ++starts_;
}

void FakeCaptureSession::stopRunning() {
    std::lock_guard lock(mutex_);
    running_ = false;
    ++stops_;
}

bool FakeCaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int FakeCaptureSession::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int FakeCaptureSession::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

// The task holds its own reference to the delegate, which therefore survives until the buffer is
// delivered even if the session is gone. running_ is not checked, so buffers can also be sent
// before a start or after a stop.
void FakeCaptureSession::post(SampleBuffer buffer) {
    queue_.post(
        [delegate = delegate_, buffer = std::move(buffer)]() mutable { delegate->didOutput(std::move(buffer)); });
}

void FakeCaptureSession::deliver(std::vector<float> samples) {
    // Taken before samples is moved away. Seven floats at two channels count as 3 frames, though
    // all seven are passed on; max keeps a channel count of 0 from dividing by zero.
    auto count = static_cast<std::int64_t>(samples.size() / std::max<std::uint32_t>(settings_.channels, 1));
    post(SampleBuffer{count, std::move(samples)});
}

void FakeCaptureSession::deliverUnreadable(std::int64_t sampleCount) { post(SampleBuffer{sampleCount, std::nullopt}); }

// The samples are present but empty, unlike those of deliverUnreadable, which are absent.
void FakeCaptureSession::deliverEmpty() { post(SampleBuffer{0, std::vector<float>{}}); }

// Held by the system and only weakly by each observation, so an observation may outlive the
// system.
struct FakeCaptureSystem::Observers {
    struct Entry {
        const CaptureSession* session; // null: a disconnection observer
        dispatch::Queue* queue;
        std::function<void(const std::string&)> onDisconnect;
        std::function<void(const std::optional<std::string>&)> onError;
        // Atomic because it is cleared where the observation is destroyed and read by tasks on the
        // observer's queue, with no lock in common.
        std::atomic<bool> active{true};
    };
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;

    // Callers post from this copy after the lock is released, so a handler can add or remove
    // observations without deadlocking on the mutex.
    std::vector<std::shared_ptr<Entry>> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

namespace {

using Entry = FakeCaptureSystem::Observers::Entry;

class FakeObservation final : public Observation {
public:
    FakeObservation(std::weak_ptr<FakeCaptureSystem::Observers> observers, std::shared_ptr<Entry> entry)
        : observers_(std::move(observers)), entry_(std::move(entry)) {}
    // Clearing active comes first and also silences tasks already posted, which keep the entry
    // alive by themselves. Removing it from the list only stops later notices.
    ~FakeObservation() override {
        entry_->active = false;
        if (auto observers = observers_.lock()) {
            std::lock_guard lock(observers->mutex);
            std::erase(observers->entries, entry_);
        }
    }

private:
    std::weak_ptr<FakeCaptureSystem::Observers> observers_;
    std::shared_ptr<Entry> entry_;
};

} // namespace

FakeCaptureSystem::FakeCaptureSystem() : observers_(std::make_shared<Observers>()) {}
FakeCaptureSystem::~FakeCaptureSystem() = default;

void FakeCaptureSystem::addDevice(const std::string& uid) {
    std::lock_guard lock(mutex_);
    devices_.insert(uid);
}

void FakeCaptureSystem::failSetup(CaptureSetupError::Stage stage, std::string description) {
    std::lock_guard lock(mutex_);
    setupFailure_ = std::pair{stage, std::move(description)};
}

// Posts to the disconnection observers even when uid was never added. The device is erased before
// any notice goes out, so a handler that asks hasDevice no longer finds it.
void FakeCaptureSystem::disconnect(const std::string& uid) {
    {
        std::lock_guard lock(mutex_);
        devices_.erase(uid);
    }
    for (const auto& entry : observers_->snapshot()) {
        if (entry->session) continue;
        entry->queue->post([entry, uid] {
            // Tested when the task runs, not when it is posted, since the observation may be
            // destroyed in between.
            if (entry->active) entry->onDisconnect(uid);
        });
    }
}

void FakeCaptureSystem::failSession(const CaptureSession& session, std::optional<std::string> description) {
    for (const auto& entry : observers_->snapshot()) {
        // Matched by address; disconnection observers hold null here and so are passed over.
        if (entry->session != &session) continue;
        entry->queue->post([entry, description] {
            if (entry->active) entry->onError(description);
        });
    }
}

std::vector<std::shared_ptr<FakeCaptureSession>> FakeCaptureSystem::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::shared_ptr<FakeCaptureSession> FakeCaptureSystem::lastSession() const {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
}

std::size_t FakeCaptureSystem::liveObservations() const {
    std::lock_guard lock(observers_->mutex);
    return observers_->entries.size();
}

bool FakeCaptureSystem::hasDevice(const std::string& uid) {
    std::lock_guard lock(mutex_);
    return devices_.contains(uid);
}

std::shared_ptr<CaptureSession> FakeCaptureSystem::makeSession(const std::string& uid, const OutputSettings& settings,
                                                               std::shared_ptr<SampleBufferDelegate> delegate,
                                                               dispatch::Queue& delegateQueue) {
    std::lock_guard lock(mutex_);
    // A planned failure is used up by one call and comes before the device check, so it is thrown
    // even for an unknown uid. The next call proceeds normally.
    if (setupFailure_) {
        auto [stage, description] = *std::exchange(setupFailure_, std::nullopt);
        throw CaptureSetupError(stage, description);
    }
    if (!devices_.contains(uid))
        throw CaptureSetupError(CaptureSetupError::Stage::deviceInput, "device " + uid + " is gone");
    auto session = std::make_shared<FakeCaptureSession>(uid, settings, std::move(delegate), delegateQueue);
    // This reference keeps the session alive after the caller drops its own, so its counts can
    // still be read.
    sessions_.push_back(session);
    return session;
}

std::unique_ptr<Observation> FakeCaptureSystem::observeDisconnections(dispatch::Queue& queue,
                                                                      std::function<void(const std::string&)> handler) {
    // make_shared value-initializes the entry, which leaves session null and thereby marks it as a
    // disconnection observer.
    auto entry = std::make_shared<Entry>();
    entry->queue = &queue;
    entry->onDisconnect = std::move(handler);
    std::lock_guard lock(observers_->mutex);
    observers_->entries.push_back(entry);
    return std::make_unique<FakeObservation>(observers_, entry);
}

std::unique_ptr<Observation>
FakeCaptureSystem::observeRuntimeErrors(const CaptureSession& session, dispatch::Queue& queue,
                                        std::function<void(const std::optional<std::string>&)> handler) {
    auto entry = std::make_shared<Entry>();
    // Kept only for comparison in failSession; it is not dereferenced and does not keep the
    // session alive.
    entry->session = &session;
    entry->queue = &queue;
    entry->onError = std::move(handler);
    std::lock_guard lock(observers_->mutex);
    observers_->entries.push_back(entry);
    return std::make_unique<FakeObservation>(observers_, entry);
}

} // namespace platform::audio::capture
