/*
 * Owns and reads the clipboard through Wayland objects whose events change the shared state in
 * Impl. Setting text stores it in `contents`, and publish() offers all of that in a new source,
 * from which other clients fetch it through send() and write(). When another client takes over,
 * the source is given up, the count grows and selectionChanged() keeps the new offer, whose text
 * read() fetches through a pipe. `source` therefore decides whether string() answers from
 * `contents` or asks the other client.
 */
#include "platform/pasteboard/DataControlPasteboard.hpp"

#include "platform/core/Descriptor.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <wlr-data-control-unstable-v1-client-protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <span>
#include <vector>

namespace platform::pasteboard {
namespace {

// The types plain text is offered under, and asked for in this order.
constexpr std::array<const char*, 5> textTypes{plainTextType, "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr std::chrono::milliseconds readLimit{1000};
constexpr std::size_t sizeLimit = 16u << 20; // bytes of another client's text taken at most

// Reads `fd` to its end, within `readLimit` and `sizeLimit`; absent when either ran out or the
// read failed.
std::optional<std::string> readWithin(int fd) {
    // One deadline covers the whole read, so a client that sends a few bytes at a time cannot
    // stretch it; each poll gets only the time left.
    auto deadline = std::chrono::steady_clock::now() + readLimit;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wanted{fd, POLLIN, 0};
        int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        // Checked before appending: exactly 16777216 bytes still pass, and one more gives nothing
        // rather than a cut text.
        if (text.size() + static_cast<std::size_t>(got) > sizeLimit) return std::nullopt;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

} // namespace

struct DataControlPasteboard::Impl {
    std::shared_ptr<WaylandDisplay> display;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    zwlr_data_control_source_v1* source = nullptr; // ours while it is the selection
    std::map<std::string, std::string> contents;   // what we offer
    std::int64_t count = 0;
    int ownSelections = 0; // selection events still to come for what we set
    // Offers announced and not yet dropped, with their types; `selection` is the clipboard's.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    zwlr_data_control_offer_v1* selection = nullptr;

    // The body runs before the members go, so `display` still holds the connection here, and the
    // flush sends the destroy requests out.
    ~Impl() {
        for (auto& [offer, types] : offers)
            zwlr_data_control_offer_v1_destroy(offer);
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        display->flush();
    }

    // Takes null, because a selection event carries no offer when the clipboard is empty. Clearing
    // `selection` keeps read() from using a destroyed offer.
    void dropOffer(zwlr_data_control_offer_v1* offer) {
        if (!offer) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
        if (offer == selection) selection = nullptr;
    }

    // Events of the device and its offers.
    static void offered(void* data, zwlr_data_control_offer_v1* offer, const char* type) noexcept {
        log::guardCallback("clipboard offer type", [&] { static_cast<Impl*>(data)->offers[offer].emplace_back(type); });
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{offered};

    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) noexcept {
        log::guardCallback("clipboard data offer", [&] {
            auto* self = static_cast<Impl*>(data);
            // Makes the entry even if no type follows, so that the destructor finds the offer. The
            // listener is added within this handler because the type events come next.
            self->offers[offer];
            zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
        });
    }
    static void selected(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) noexcept {
        log::guardCallback("clipboard selection", [&] { static_cast<Impl*>(data)->selectionChanged(offer); });
    }
    static void finished(void* data, zwlr_data_control_device_v1*) noexcept {
        log::guardCallback("clipboard device finished", [&] {
            auto* self = static_cast<Impl*>(data);
            zwlr_data_control_device_v1_destroy(self->device);
            // With `device` null, publish() returns false from here on.
            self->device = nullptr;
        });
    }
    static void primarySelected(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) noexcept {
        log::guardCallback("clipboard primary selection", [&] { static_cast<Impl*>(data)->dropOffer(offer); });
    }
    static constexpr zwlr_data_control_device_v1_listener deviceListener{dataOffer, selected, finished,
                                                                         primarySelected};

    // Our own set_selection calls come back as selection events too: publish() counts them in
    // `ownSelections` and each event uses one up. Without that, our own text would raise the count
    // and end our source.
    void selectionChanged(zwlr_data_control_offer_v1* offer) {
        if (selection && selection != offer) dropOffer(selection);
        if (ownSelections > 0) {
            // The echo of what we set: nothing to read from it.
            --ownSelections;
            dropOffer(offer);
            return;
        }
        ++count; // another client took the clipboard
        if (source) {
            zwlr_data_control_source_v1_destroy(source);
            source = nullptr;
        }
        selection = offer;
    }

    // Events of our source.
    static void send(void* data, zwlr_data_control_source_v1*, const char* type, std::int32_t fd) noexcept {
        // Takes the descriptor before the guarded work, so that it is closed even when writing
        // fails; the reader sees the end of the text only then.
        files::Descriptor target(fd);
        log::guardCallback("clipboard send", [&] { static_cast<Impl*>(data)->write(type, target.get()); });
    }
    static void cancelled(void* data, zwlr_data_control_source_v1* cancelledSource) noexcept {
        log::guardCallback("clipboard source cancelled", [&] {
            auto* self = static_cast<Impl*>(data);
            zwlr_data_control_source_v1_destroy(cancelledSource);
            // The count grows only for the loss of the current source.
            if (cancelledSource != self->source) return;
            self->source = nullptr;
            ++self->count;
        });
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener{send, cancelled};

    // Answers every name in `textTypes` with the one plain text, and the hint with its fixed
    // value. A type without contents gets no bytes, and the reader simply finds an empty text.
    void write(const std::string& type, int fd) const {
        std::string text;
        if (std::ranges::find(textTypes, type) != textTypes.end()) {
            if (auto found = contents.find(plainTextType); found != contents.end()) text = found->second;
        } else if (type == passwordManagerHintType) {
            text = passwordManagerHintText;
        } else if (auto found = contents.find(type); found != contents.end()) {
            text = found->second;
        }
        files::writeAll(fd, std::as_bytes(std::span(text)), "clipboard");
    }

    // Offers the current contents in a new source (a source's types cannot change once set).
    bool publish() {
        if (!device) return false;
        auto* next = zwlr_data_control_manager_v1_create_data_source(manager);
        zwlr_data_control_source_v1_add_listener(next, &sourceListener, this);
        // Several markers share one hint type, so it is offered once.
        bool hinted = false;
        for (const auto& [type, text] : contents) {
            if (type == plainTextType) {
                for (const char* textType : textTypes)
                    zwlr_data_control_source_v1_offer(next, textType);
            } else if (isMarkerType(type)) {
                if (!hinted) zwlr_data_control_source_v1_offer(next, passwordManagerHintType);
                hinted = true;
            } else {
                zwlr_data_control_source_v1_offer(next, type.c_str());
            }
        }
        // An empty clipboard is still ours.
        if (contents.empty()) zwlr_data_control_source_v1_offer(next, emptyClipboardType);
        zwlr_data_control_device_v1_set_selection(device, next);
        ++ownSelections;
        // Goes only after the new source is set, so the clipboard passes directly from one to the
        // other. Once destroyed, the old source delivers no cancelled event, and replacing our own
        // text does not raise the count.
        if (source) zwlr_data_control_source_v1_destroy(source);
        source = next;
        if (selection) dropOffer(selection);
        return display->flush();
    }

    std::optional<std::string> read(const std::string& type) {
        if (!selection) return std::nullopt;
        const auto& types = offers[selection];
        auto offered = [&](const std::string& wanted) { return std::ranges::find(types, wanted) != types.end(); };
        std::string chosen;
        if (type == plainTextType) {
            // The order of `textTypes` decides, not that of the offer: a client offering "STRING"
            // and then "text/plain" is asked for "text/plain".
            auto found = std::ranges::find_if(textTypes, offered);
            if (found == textTypes.end()) return std::nullopt;
            chosen = *found;
        } else if (offered(type)) {
            chosen = type;
        } else {
            return std::nullopt;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
        files::Descriptor readEnd(ends[0]);
        {
            files::Descriptor writeEnd(ends[1]);
            zwlr_data_control_offer_v1_receive(selection, chosen.c_str(), writeEnd.get());
            // The request carries the write end and must leave before the wait begins; otherwise
            // the other client would not hear of it and the read would run into its limit.
            if (!display->flush()) return std::nullopt;
        } // our copy of the write end closes, so the read ends when the other client's does
        return readWithin(readEnd.get());
    }
};

DataControlPasteboard::DataControlPasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataControlPasteboard::~DataControlPasteboard() = default;

std::unique_ptr<DataControlPasteboard> DataControlPasteboard::create(std::shared_ptr<WaylandDisplay> display) {
    if (!display || !display->seat()) return nullptr;
    auto* manager =
        static_cast<zwlr_data_control_manager_v1*>(display->bind(zwlr_data_control_manager_v1_interface, 1));
    if (!manager) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->display = std::move(display);
    impl->manager = manager;
    impl->device = zwlr_data_control_manager_v1_get_data_device(manager, impl->display->seat());
    // The listener keeps this raw pointer. Impl stays at its heap address when the unique_ptr
    // moves, so the pointer holds until the destructor destroys the device.
    zwlr_data_control_device_v1_add_listener(impl->device, &Impl::deviceListener, impl.get());
    // The device tells the selection there is now.
    if (!impl->display->roundtrip()) return nullptr;
    impl->display->watch();
    return std::unique_ptr<DataControlPasteboard>(new DataControlPasteboard(std::move(impl)));
}

std::int64_t DataControlPasteboard::changeCount() {
    // Handles the events already sent by the compositor, so that a takeover by another client
    // shows in the count.
    impl_->display->roundtrip();
    return impl_->count;
}

void DataControlPasteboard::clearContents() {
    // Setting text does not raise the count: clearContents() and two setString() calls publish
    // three sources and add 3 to `ownSelections`, but only 1 to the count.
    ++impl_->count;
    impl_->contents.clear();
    impl_->publish();
}

bool DataControlPasteboard::setString(const std::string& text, const std::string& type) {
    // Texts of other types stay and are offered again, even after another client took the
    // clipboard, because only clearContents() empties them. The text is also kept when publishing
    // fails.
    impl_->contents[type] = text;
    return impl_->publish();
}

std::optional<std::string> DataControlPasteboard::string(const std::string& type) {
    impl_->display->roundtrip();
    // Our own text must not go through read(): send() runs from event dispatch on this same
    // thread, which would sit in readWithin() until the limit.
    if (impl_->source) {
        auto found = impl_->contents.find(type);
        if (found == impl_->contents.end()) return std::nullopt;
        return found->second;
    }
    return impl_->read(type);
}

} // namespace platform::pasteboard
