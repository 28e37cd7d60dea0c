/*
 * Sends Ctrl+V through a portal session built by a chain of asynchronous requests: create the
 * session, select the keyboard, start it. Each answer calls the next step on the shared State,
 * where `phase` records how far the chain has come and postPaste() sends keys only once it is
 * ready. The handlers hold State weakly, so an answer that comes after the poster is gone does
 * nothing. A restore token, read before the devices are selected and written after the start,
 * carries the consent from one run to the next.
 */
#include "platform/pasteboard/RemoteDesktopKeyPoster.hpp"

#include "platform/core/Files.hpp"
#include "platform/portal/PortalRequest.hpp"
#include "platform/portal/PortalSession.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <string>

namespace platform::pasteboard {
namespace {

using portal::PortalOptions;
using portal::PortalRequest;
using portal::PortalResponse;
using portal::PortalSession;

constexpr std::uint64_t tokenLimit = 4096; // bytes; a restore token is a short identifier
constexpr std::uint32_t keyPressed = 1;
constexpr std::uint32_t keyReleased = 0;

// A stored token is only sent back when it looks like one: printable ASCII, no spaces.
bool plausibleToken(const std::string& token) {
    // Bytes of 0x80 and above fail whether char is signed or not: as negative values they miss the
    // first test, as positive ones the second.
    return !token.empty() && std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

// The whole file has to be the token: even a trailing newline (10, below the space's 32) makes it
// count as absent.
std::optional<std::string> readToken(const std::filesystem::path& file) {
    try {
        auto bytes = files::readRegularFile(files::FileSystem::standard(), file, tokenLimit);
        std::string token(bytes.begin(), bytes.end());
        if (plausibleToken(token)) return token;
    } catch (const std::exception&) {
        // No token yet, or one that cannot be read: the portal asks the user again.
    }
    return std::nullopt;
}

void writeToken(const std::filesystem::path& file, const std::string& token) {
    try {
        files::createDirectories(file.parent_path(), 0700);
        files::writeAtomically(file, token, 0600); // it lets this program type without asking
    } catch (const std::exception&) {
        // Not kept: the next start asks again, which is all that is lost.
    }
}

} // namespace

// Has to be owned by a shared_ptr before connect() runs, since shared_from_this() throws
// otherwise.
struct RemoteDesktopKeyPoster::State : std::enable_shared_from_this<State> {
    State(portal::Portal& portal, std::filesystem::path tokenFile) : portal(portal), tokenFile(std::move(tokenFile)) {}

    portal::Portal& portal;
    std::filesystem::path tokenFile;
    Phase phase = Phase::idle;
    std::optional<std::uint32_t> version; // asked once, at the first connect
    std::unique_ptr<PortalRequest> request;
    std::unique_ptr<PortalSession> session;

    void connect() {
        // Idle and refused both go on, so calling this after a refusal asks again. While
        // connecting, a second call would replace the pending request.
        if (phase == Phase::connecting || phase == Phase::ready) return;
        if (!version) version = portal.interfaceVersion(interface);
        // Set before the request is made, so that it cannot overwrite a phase set by the answer.
        phase = Phase::connecting;
        std::weak_ptr<State> weak = shared_from_this();
        request = PortalSession::create(portal, interface, PortalOptions(),
                                        [weak](std::unique_ptr<PortalSession> made, const PortalResponse&) {
                                            if (auto self = weak.lock()) self->created(std::move(made));
                                        });
    }

    void created(std::unique_ptr<PortalSession> made) {
        if (!made) return refused();
        session = std::move(made);
        std::weak_ptr<State> weak = shared_from_this();
        // Installed before the devices are asked for, so a session closed halfway through the
        // set-up also goes back to idle.
        session->setClosedHandler([weak] {
            if (auto self = weak.lock()) self->ended();
        });
        PortalOptions options;
        options.add("types", keyboardDevice);
        // `version` is set by now, as connect() fills it first. Version 1 gets only `types`;
        // version 2 also gets `persist_mode` and, if a plausible one is stored, the token.
        if (*version >= 2) {
            options.add("persist_mode", persistUntilRevoked);
            if (auto token = readToken(tokenFile)) options.add("restore_token", *token);
        }
        request =
            std::make_unique<PortalRequest>(portal, interface, "SelectDevices", std::vector<GVariant*>{sessionPath()},
                                            std::move(options), [weak](const PortalResponse& response) {
                                                if (auto self = weak.lock()) self->selected(response);
                                            });
    }

    void selected(const PortalResponse& response) {
        if (!response.succeeded()) return refused();
        std::weak_ptr<State> weak = shared_from_this();
        request = std::make_unique<PortalRequest>(portal, interface, "Start",
                                                  std::vector<GVariant*>{sessionPath(), g_variant_new_string("")},
                                                  PortalOptions(), [weak](const PortalResponse& response) {
                                                      if (auto self = weak.lock()) self->started(response);
                                                  });
    }

    void started(const PortalResponse& response) {
        request.reset();
        auto devices = response.results.number("devices");
        // A missing `devices` is accepted; a given one must include the keyboard bit, 1. So 3
        // passes (3 & 1 = 1) and 2 is refused (2 & 1 = 0).
        if (!response.succeeded() || (devices && (*devices & keyboardDevice) == 0)) return refused();
        if (auto token = response.results.text("restore_token"); token && plausibleToken(*token))
            writeToken(tokenFile, *token);
        phase = Phase::ready;
    }

    // Reached from every failed step, not just from the user's no. postPaste() connects only from
    // idle, so this phase keeps later pastes from asking again.
    void refused() {
        request.reset();
        session.reset();
        phase = Phase::refused;
    }

    // The portal ended the session (the user revoked it, the desktop restarted): made again
    // at the next paste.
    void ended() {
        // Drops a request still waiting for its answer, which belongs to the session that has
        // ended.
        request.reset();
        session.reset();
        phase = Phase::idle;
    }

    // Dereferences `session`, so it may be called only after created() has stored one and before
    // refused() or ended() drops it.
    GVariant* sessionPath() const { return g_variant_new_object_path(session->path().c_str()); }

    // The `@` in the format takes the ready-made empty options array as it is. With no callback
    // the call returns at once and its result is not looked at, so true from postPaste() means the
    // keys were handed over, not that they arrived.
    void key(std::int32_t code, std::uint32_t state) const {
        GVariant* parameters = g_variant_new("(o@a{sv}iu)", session->path().c_str(),
                                             g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), code, state);
        g_dbus_connection_call(portal.bus(), portal::Portal::busName, portal::Portal::objectPath, interface,
                               "NotifyKeyboardKeycode", parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }
};

RemoteDesktopKeyPoster::RemoteDesktopKeyPoster(portal::Portal& portal, std::filesystem::path tokenFile)
    : state_(std::make_shared<State>(portal, std::move(tokenFile))) {}

RemoteDesktopKeyPoster::~RemoteDesktopKeyPoster() = default;

bool RemoteDesktopKeyPoster::isAvailable(const portal::Portal& portal) {
    return portal.interfaceVersion(interface) >= 1;
}

void RemoteDesktopKeyPoster::connect() { state_->connect(); }

RemoteDesktopKeyPoster::Phase RemoteDesktopKeyPoster::phase() const { return state_->phase; }

bool RemoteDesktopKeyPoster::postPaste() {
    // The paste that starts the connection normally gives false itself, because the answers come
    // later; a paste after started() has set ready goes through.
    if (state_->phase == Phase::idle) state_->connect();
    if (state_->phase != Phase::ready || !state_->session || !state_->session->isOpen()) return false;
    // One connection keeps the calls in order: Ctrl down, V down, V up, Ctrl up.
    state_->key(leftControlKey, keyPressed);
    state_->key(vKey, keyPressed);
    state_->key(vKey, keyReleased);
    state_->key(leftControlKey, keyReleased);
    return true;
}

} // namespace platform::pasteboard
