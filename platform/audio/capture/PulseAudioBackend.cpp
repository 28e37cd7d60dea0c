/*
 * Lists the sources of a PulseAudio server and records from them. A threaded main loop, owned by
 * Core, runs the server's callbacks; callers on other threads take its lock, start a request and
 * wait until a callback signals. Sessions share ownership of Core, so the loop outlives them,
 * while observations hold it weakly. Recorded buffers and notices are posted to the queue the
 * client gave instead of being handled on the loop thread. Where the loop's lock is held together
 * with the names or observers lock, the loop's lock is taken first. Removal notices rely on names
 * remembered from earlier source listings.
 */
#include "platform/audio/capture/PulseAudioBackend.hpp"

#include "platform/audio/capture/PulseHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace platform::audio::capture {
namespace {

// A copy of the fields used from pa_source_info, whose strings belong to the library and last only
// for the callback that receives them.
struct SourceInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    double rate = 0;
    std::uint32_t channels = 0;
    bool isMonitor = false;
    std::string bus;
    std::string formFactor;
};

// Gives an empty string when the list is null or the key has no value, so callers compare text
// without null checks.
std::string property(const pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

// Each string pointer may be null and then becomes empty. A source counts as a monitor when it has
// the index of an output it monitors.
SourceInfo sourceInfo(const pa_source_info& info) {
    return {info.index,
            info.name ? info.name : "",
            info.description ? info.description : "",
            double(info.sample_spec.rate),
            info.sample_spec.channels,
            info.monitor_of_sink != PA_INVALID_INDEX,
            property(info.proplist, PA_PROP_DEVICE_BUS),
            property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR)};
}

// The bus is compared first for bluetooth and usb, so a source on the usb bus whose form factor is
// "internal" still counts as usb. A source that matches none of the cases, such as one with
// neither property set, gives 0.
std::uint32_t transportOf(const SourceInfo& source) {
    if (source.bus == "bluetooth") return TransportType::bluetooth;
    if (source.bus == "usb") return TransportType::usb;
    if (source.formFactor == "internal" || source.bus == "pci" || source.bus == "platform")
        return TransportType::builtIn;
    return 0;
}

// An observer and the queue its notices go to; inactive once its observation is destroyed.
struct Observer {
    // Compared by address in notify() and not dereferenced.
    const CaptureSession* session; // null: a disconnection observer
    dispatch::Queue* queue;
    std::function<void(const std::string&)> onDisconnect;
    std::function<void(const std::optional<std::string>&)> onError;
    // Atomic because the observation clears it on its own thread while a posted notice may be
    // reading it on the queue's.
    std::atomic<bool> active{true};
};

} // namespace

// The loop's lock guards the context, namesLock the map of names and observersLock the list of
// observers. Source and default-name reads give up before locking when the loop is null.
struct PulseAudioBackend::Core {
    Core() : ownedLoop(pa_threaded_mainloop_new()), loop(ownedLoop.get()) {
        if (loop && pa_threaded_mainloop_start(loop) != 0) {
            // A loop whose thread did not start can deliver no callbacks, so it is freed here and
            // the null pointer marks the backend as unusable.
            ownedLoop.reset();
            loop = nullptr;
        }
    }

    ~Core() {
        // Without a loop there is no context either, as connected() is reached only with a running
        // loop.
        if (!loop) return;
        pa_threaded_mainloop_lock(loop);
        if (context) {
            // Callbacks go first, since disconnecting changes the context's state and the
            // subscription callback holds a raw pointer to this object.
            pa_context_set_state_callback(context.get(), nullptr, nullptr);
            pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
            pa_context_disconnect(context.get());
            context.reset();
        }
        // The lock must be given up before stopping: stop waits for the loop's thread to end, and
        // that thread needs the lock to finish.
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop); // the loop is freed once its thread has ended
    }

    // Holds the loop's lock for a scope.
    struct Locked {
        explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Locked() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    // Under the lock: connects once; a failed connection is tried again on the next use.
    bool connected() {
        if (context && pa_context_get_state(context.get()) == PA_CONTEXT_READY) return true;
        if (context) {
            // Unhooks the old context before dropping it, so it can no longer signal the loop
            // while its replacement connects.
            pa_context_set_state_callback(context.get(), nullptr, nullptr);
            context.reset();
        }
        context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop), "Parlix"));
        if (!context) return false;
        pa_context_set_state_callback(
            context.get(),
            [](pa_context*, void* user) noexcept {
                // Wakes the wait below, which then looks at the new state; the callback itself
                // decides nothing.
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
            },
            loop);
        // NOAUTOSPAWN keeps the library from starting a server when none runs. On failure the
        // context stays in place, and the next call replaces it because it is not ready.
        if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        for (;;) {
            auto state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_READY) break;
            // Failed and terminated states end the wait; the connecting, authorizing and naming
            // states are good ones and keep it going.
            if (!PA_CONTEXT_IS_GOOD(state)) return false;
            // Releases the loop's lock while sleeping, which lets the loop thread advance the
            // connection, and holds it again on return.
            pa_threaded_mainloop_wait(loop);
        }
        // Subscribing needs a ready context, so it happens here and is repeated for each new
        // connection. The operation's handle is dropped at once because nobody waits for its
        // result.
        pa_context_set_subscribe_callback(context.get(), &Core::onSubscription, this);
        PulseOperation subscribed(pa_context_subscribe(context.get(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
        return true;
    }

    // Under the lock: waits for an operation started with this core's signalling callbacks.
    bool await(PulseOperation op) {
        if (!op) return false;
        // The signal is shared by every waiter on this loop, so a wake-up may belong to another
        // request; the operation's own state decides.
        while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        return true;
    }

    // Asks the server anew on each call and remembers every name by index for later removal
    // notices. Null means the request could not be made, whereas an empty vector means no source
    // was reported.
    std::optional<std::vector<SourceInfo>> sources() {
        if (!loop) return std::nullopt;
        Locked locked(loop);
        if (!connected()) return std::nullopt;
        struct Request {
            Core* core;
            std::vector<SourceInfo> found;
        } request{this, {}};
        PulseOperation op(pa_context_get_source_info_list(
            context.get(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) noexcept {
                auto* request = static_cast<Request*>(user);
                // The callback runs once per source with eol at 0, then once more with a nonzero
                // eol and no source. With two sources that makes three calls, and only the last
                // one signals.
                if (eol == 0 && info) {
                    log::guardCallback("PulseAudio source list callback",
                                       [&] { request->found.push_back(sourceInfo(*info)); });
                }
                if (eol != 0) pa_threaded_mainloop_signal(request->core->loop, 0);
            },
            &request));
        if (!await(std::move(op))) return std::nullopt;
        // Taken inside the loop's lock, the same order as on the loop thread when a removal event
        // reaches sourceRemoved().
        std::lock_guard guard(namesLock);
        for (const auto& source : request.found)
            names[source.index] = source.name;
        return request.found;
    }

    // Fetches the whole list for one entry, so each property read is a round trip to the server
    // and two reads may see different states. An index no longer listed gives null.
    std::optional<SourceInfo> source(std::uint32_t index) {
        auto all = sources();
        if (!all) return std::nullopt;
        auto found = std::ranges::find(*all, index, &SourceInfo::index);
        return found == all->end() ? std::nullopt : std::optional(*found);
    }

    std::optional<std::string> defaultSourceName() {
        if (!loop) return std::nullopt;
        Locked locked(loop);
        if (!connected()) return std::nullopt;
        struct Request {
            Core* core;
            std::optional<std::string> name;
        } request{this, std::nullopt};
        PulseOperation op(pa_context_get_server_info(
            context.get(),
            [](pa_context*, const pa_server_info* info, void* user) noexcept {
                auto* request = static_cast<Request*>(user);
                log::guardCallback("PulseAudio server info callback", [&] {
                    if (info && info->default_source_name) request->name = info->default_source_name;
                });
                // Signals even when no name came, as the waiting thread would otherwise sleep on.
                pa_threaded_mainloop_signal(request->core->loop, 0);
            },
            &request));
        if (!await(std::move(op))) return std::nullopt;
        return request.name;
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                               void* user) noexcept {
        // The event value packs a facility and an event type into one number, so each part is
        // masked out before comparing. Additions and changes of sources are ignored.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE)
            return;
        log::guardCallback("PulseAudio subscription callback", [&] { static_cast<Core*>(user)->sourceRemoved(index); });
    }

    // The event carries only an index, and the source is already gone, so its name comes from the
    // last listing. If index 5 was listed as "mic", its removal reports "mic" and forgets the
    // entry; an index never listed is dropped without a notice.
    void sourceRemoved(std::uint32_t index) {
        std::string uid;
        {
            std::lock_guard guard(namesLock);
            auto found = names.find(index);
            if (found == names.end()) return;
            uid = found->second;
            names.erase(found);
        }
        // Called after namesLock is released, so that lock and observersLock are not held
        // together.
        notify(nullptr, [uid](Observer& observer) { observer.onDisconnect(uid); });
    }

    // Posts `deliver` to every active observer of `session` (null: the disconnection ones).
    template <typename Deliver> void notify(const CaptureSession* session, Deliver deliver) {
        // Shared pointers are copied under the lock and posted after it, so posting does not hold
        // up threads that add or remove observers.
        std::vector<std::shared_ptr<Observer>> targets;
        {
            std::lock_guard guard(observersLock);
            for (const auto& observer : observers) {
                if (observer->session == session) targets.push_back(observer);
            }
        }
        for (const auto& observer : targets) {
            observer->queue->post([observer, deliver] {
                // Checked when the notice runs and not when it is posted: an observation destroyed
                // in between silences a notice already queued.
                if (observer->active) deliver(*observer);
            });
        }
    }

    // Declared before loop, whose initial value is read from it.
    PulseMainLoop ownedLoop;
    pa_threaded_mainloop* loop = nullptr; // ownedLoop's, or none when it could not start
    PulseContext context;                 // under the loop's lock
    std::mutex namesLock;
    std::map<std::uint32_t, std::string> names; // source index -> name, for removal notices
    std::mutex observersLock;
    std::vector<std::shared_ptr<Observer>> observers;
};

namespace {

// Owns a registration: destroying it ends the notices. The weak pointer keeps an observation from
// prolonging the life of the loop and its thread.
class PulseObservation final : public Observation {
public:
    PulseObservation(std::weak_ptr<PulseAudioBackend::Core> core, std::shared_ptr<Observer> observer)
        : core_(std::move(core)), observer_(std::move(observer)) {}
    ~PulseObservation() override {
        // Cleared before the removal, so it also takes effect on notices that notify() has already
        // copied out, and even when the core is gone.
        observer_->active = false;
        if (auto core = core_.lock()) {
            // The guard ends before the temporary core pointer does, so if that is the last
            // reference, the core is torn down with the mutex already unlocked.
            std::lock_guard guard(core->observersLock);
            std::erase(core->observers, observer_);
        }
    }

private:
    std::weak_ptr<PulseAudioBackend::Core> core_;
    std::shared_ptr<Observer> observer_;
};

// One record stream. Its callbacks run on the server's loop thread; buffers are copied out
// there and handed to the delegate on its queue.
class PulseSession final : public CaptureSession {
public:
    PulseSession(std::shared_ptr<PulseAudioBackend::Core> core, PulseStream stream, std::string source,
                 std::uint32_t channels, std::shared_ptr<SampleBufferDelegate> delegate, dispatch::Queue& queue)
        : core_(std::move(core)), stream_(std::move(stream)), source_(std::move(source)), channels_(channels),
          delegate_(std::move(delegate)), queue_(queue) {}

    // The callbacks carry a raw pointer to this session. Clearing them under the loop's lock
    // ensures that none is running or can start once the members go away.
    ~PulseSession() override {
        PulseAudioBackend::Core::Locked locked(core_->loop);
        pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
        if (connected_) pa_stream_disconnect(stream_.get());
        // Released here because the member's own destructor would run after the lock is given up.
        stream_.reset();
    }

    // Returns once the connect request is accepted, without waiting for the stream to be ready; a
    // later failure arrives through onState(). A second call while connected does nothing.
    void startRunning() override {
        PulseAudioBackend::Core::Locked locked(core_->loop);
        if (connected_) return;
        pa_stream_set_read_callback(stream_.get(), &PulseSession::onReadable, this);
        pa_stream_set_state_callback(stream_.get(), &PulseSession::onState, this);
        pa_buffer_attr attributes{};
        // The largest value leaves the buffer's maximum length to the server.
        attributes.maxlength = std::uint32_t(-1);
        // Asks for fragments of 20 ms. At 48000 Hz with one float channel that is 960 frames of 4
        // bytes, or 3840 bytes.
        attributes.fragsize =
            static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, pa_stream_get_sample_spec(stream_.get())));
        // ADJUST_LATENCY lets the server tune the source's latency to the fragment size, and
        // DONT_MOVE ties the stream to the chosen source.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_.get(), source_.c_str(), &attributes, flags) < 0) {
            fail();
            return;
        }
        connected_ = true;
    }

    // Does nothing unless connected. Buffers posted before the stop stay on the queue and may
    // still reach the delegate.
    void stopRunning() override {
        PulseAudioBackend::Core::Locked locked(core_->loop);
        if (!connected_) return;
        // Set before disconnecting, so that a failure state seen from here on posts no error
        // notice.
        stopping_ = true;
        pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
        pa_stream_disconnect(stream_.get());
        connected_ = false;
    }

private:
    // Called with the loop's lock held, from startRunning() or a stream callback, because it reads
    // the context's last error.
    void fail() {
        std::optional<std::string> description;
        if (const char* text = pa_strerror(pa_context_errno(core_->context.get()))) description = text;
        core_->notify(this, [description](Observer& observer) { observer.onError(description); });
    }

    static void onState(pa_stream* stream, void* user) noexcept {
        auto* self = static_cast<PulseSession*>(user);
        if (pa_stream_get_state(stream) == PA_STREAM_FAILED && !self->stopping_) {
            log::guardCallback("PulseAudio stream state callback", [&] { self->fail(); });
        }
    }

    static void onReadable(pa_stream* stream, std::size_t, void* user) noexcept {
        log::guardCallback("PulseAudio read callback", [&] { static_cast<PulseSession*>(user)->read(stream); });
    }

    // Hands every buffer the stream holds to the delegate's queue.
    void read(pa_stream* stream) {
        // At least one channel is assumed, which keeps the division below from dividing by zero.
        const std::size_t frameBytes = sizeof(float) * std::max<std::uint32_t>(channels_, 1);
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A peek that yields zero bytes means the buffer is empty, and such a peek must not be
        // followed by a drop, so the loop ends there.
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            // Counts frames, while the vector below counts single floats: 3840 bytes of stereo are
            // 480 frames and 960 floats.
            SampleBuffer buffer{static_cast<std::int64_t>(bytes / frameBytes), std::nullopt};
            // Null data with a nonzero size is a hole in the recording. It is passed on with its
            // length but no samples, and still has to be dropped.
            if (data) {
                const auto* samples = static_cast<const float*>(data);
                buffer.samples.emplace(samples, samples + bytes / sizeof(float));
            }
            // Comes after the copy, as dropping the fragment invalidates the data pointer.
            pa_stream_drop(stream);
            // The task shares ownership of the delegate and does not refer to the session, so it
            // can run after the session is destroyed.
            queue_.post([delegate = delegate_, buffer = std::move(buffer)]() mutable {
                delegate->didOutput(std::move(buffer));
            });
        }
    }

    // Declared first and so destroyed last, which keeps the loop valid until the other members are
    // gone.
    std::shared_ptr<PulseAudioBackend::Core> core_;
    PulseStream stream_;
    std::string source_;
    std::uint32_t channels_;
    std::shared_ptr<SampleBufferDelegate> delegate_;
    dispatch::Queue& queue_;
    bool connected_ = false; // under the loop's lock
    bool stopping_ = false;  // under the loop's lock
};

} // namespace

// Starts the loop's thread but contacts no server. Destroying the backend gives up its share of
// the core, which lives on while a session holds it.
PulseAudioBackend::PulseAudioBackend() : core_(std::make_shared<Core>()) {}
PulseAudioBackend::~PulseAudioBackend() = default;

std::optional<std::vector<DeviceID>> PulseAudioBackend::deviceIDs() {
    auto sources = core_->sources();
    if (!sources) return std::nullopt;
    std::vector<DeviceID> ids;
    for (const auto& source : *sources)
        ids.push_back(source.index);
    return ids;
}

// The server names its default source, so the name is matched against a separate listing. Null
// results if either request fails or the named source is not in the list.
std::optional<DeviceID> PulseAudioBackend::defaultInputDevice() {
    auto name = core_->defaultSourceName();
    auto sources = core_->sources();
    if (!name || !sources) return std::nullopt;
    auto found = std::ranges::find(*sources, *name, &SourceInfo::name);
    return found == sources->end() ? std::nullopt : std::optional(found->index);
}

// A source has a single stream: a stereo microphone gives {2}. A monitor gives an empty list,
// which differs from the null of an unknown device.
std::optional<std::vector<std::uint32_t>> PulseAudioBackend::inputStreamChannels(DeviceID device) {
    auto source = core_->source(device);
    if (!source) return std::nullopt;
    if (source->isMonitor) return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{source->channels};
}

std::optional<std::string> PulseAudioBackend::name(DeviceID device) {
    auto source = core_->source(device);
    return source ? std::optional(source->description) : std::nullopt;
}

std::optional<double> PulseAudioBackend::nominalSampleRate(DeviceID device, PropertyScope) {
    auto source = core_->source(device);
    return source ? std::optional(source->rate) : std::nullopt;
}

std::optional<std::string> PulseAudioBackend::uid(DeviceID device) {
    auto source = core_->source(device);
    return source ? std::optional(source->name) : std::nullopt;
}

std::optional<std::uint32_t> PulseAudioBackend::transportType(DeviceID device) {
    auto source = core_->source(device);
    return source ? std::optional(transportOf(*source)) : std::nullopt;
}

// Also false when the sources cannot be read.
bool PulseAudioBackend::hasDevice(const std::string& uid) {
    auto sources = core_->sources();
    return sources && std::ranges::find(*sources, uid, &SourceInfo::name) != sources->end();
}

// Builds an unconnected stream, and recording begins with startRunning(). Each failed stage throws
// a CaptureSetupError naming it. The queue is kept by reference and must outlive the session.
std::shared_ptr<CaptureSession> PulseAudioBackend::makeSession(const std::string& uid, const OutputSettings& settings,
                                                               std::shared_ptr<SampleBufferDelegate> delegate,
                                                               dispatch::Queue& delegateQueue) {
    // Also stops a backend without a loop here, before its null pointer could reach the lock
    // below.
    if (!hasDevice(uid)) throw CaptureSetupError(CaptureSetupError::Stage::deviceInput, "источник не найден");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(settings.sampleRate),
                        static_cast<std::uint8_t>(std::min<std::uint32_t>(settings.channels, 255))};
    if (settings.sampleRate < 1 || !pa_sample_spec_valid(&spec))
        throw CaptureSetupError(CaptureSetupError::Stage::sessionOutput, "формат не подходит");
    Core::Locked locked(core_->loop);
    // Checked again because the connection may have been lost since hasDevice() released the lock.
    if (!core_->connected())
        throw CaptureSetupError(CaptureSetupError::Stage::deviceInput, "звуковой сервер недоступен");
    // Declared after the lock, so an exception on the way out releases the stream while the lock
    // is still held.
    PulseStream stream(pa_stream_new(core_->context.get(), "Parlix capture", &spec, nullptr));
    if (!stream) {
        throw CaptureSetupError(CaptureSetupError::Stage::sessionInput,
                                pa_strerror(pa_context_errno(core_->context.get())));
    }
    return std::make_shared<PulseSession>(core_, std::move(stream), uid, spec.channels, std::move(delegate),
                                          delegateQueue);
}

// Registering makes no connection of its own; notices can come once a read or a session set-up has
// connected. Dropping the returned observation ends them, and the queue must outlive the
// registration.
std::unique_ptr<Observation> PulseAudioBackend::observeDisconnections(dispatch::Queue& queue,
                                                                      std::function<void(const std::string&)> handler) {
    auto observer = std::make_shared<Observer>();
    observer->session = nullptr;
    observer->queue = &queue;
    observer->onDisconnect = std::move(handler);
    std::lock_guard guard(core_->observersLock);
    core_->observers.push_back(observer);
    return std::make_unique<PulseObservation>(core_, observer);
}

std::unique_ptr<Observation>
PulseAudioBackend::observeRuntimeErrors(const CaptureSession& session, dispatch::Queue& queue,
                                        std::function<void(const std::optional<std::string>&)> handler) {
    auto observer = std::make_shared<Observer>();
    // Ties the observer to this one session, by the address that fail() passes to notify().
    observer->session = &session;
    observer->queue = &queue;
    observer->onError = std::move(handler);
    std::lock_guard guard(core_->observersLock);
    core_->observers.push_back(observer);
    return std::make_unique<PulseObservation>(core_, observer);
}

} // namespace platform::audio::capture
