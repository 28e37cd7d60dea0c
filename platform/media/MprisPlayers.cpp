/*
 * Reads the desktop's media players over D-Bus and sends them Play or Pause. players() lists the
 * names on the bus, keeps those that isPlayerName() accepts and asks each one for its properties,
 * which stateFrom() turns into a PlayerState. Both players() and send() check Impl::bus() for a
 * connection before they use Impl::call(), which relies on that check. A failed call shows up as a
 * null reply, not as an exception.
 */
#include "platform/media/MprisPlayers.hpp"

#include "platform/core/Environment.hpp"
#include "platform/glib/GLibHandles.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace platform::media {
namespace {

constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* noTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

using ConnectionPtr = glib::ObjectPtr<GDBusConnection>;
using glib::ErrorPtr;
using glib::VariantPtr;
using CharsPtr = glib::MemoryPtr<gchar>;

// The match is case-sensitive, and any other text reads as stopped.
PlayerState::Status statusOf(std::string_view text) {
    if (text == "Playing") return PlayerState::Status::playing;
    if (text == "Paused") return PlayerState::Status::paused;
    return PlayerState::Status::stopped;
}

// A track is loaded when the metadata is not empty and does not name the "no track" id.
bool hasItem(GVariant* metadata) {
    if (g_variant_n_children(metadata) == 0) return false;
    VariantPtr trackId(g_variant_lookup_value(metadata, "mpris:trackid", nullptr));
    // Metadata without a track id still counts as a loaded item, as does an id of an unexpected
    // type below.
    if (!trackId) return true;
    if (!g_variant_is_of_type(trackId.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(trackId.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return true;
    return std::string_view(g_variant_get_string(trackId.get(), nullptr)) != noTrack;
}

// The player's state from the answer of Properties.GetAll, "(a{sv})".
PlayerState stateFrom(const std::string& name, GVariant* reply) {
    PlayerState state{.name = name};
    VariantPtr properties(g_variant_get_child_value(reply, 0));
    // The typed lookup yields null when the property is missing or has another type, so the status
    // then keeps its default, stopped.
    VariantPtr status(g_variant_lookup_value(properties.get(), "PlaybackStatus", G_VARIANT_TYPE_STRING));
    if (status) state.status = statusOf(g_variant_get_string(status.get(), nullptr));
    VariantPtr metadata(g_variant_lookup_value(properties.get(), "Metadata", G_VARIANT_TYPE_VARDICT));
    state.hasItem = metadata && hasItem(metadata.get());
    return state;
}

} // namespace

struct MprisPlayers::Impl {
    Options options;
    std::once_flag connecting;
    ConnectionPtr connection;

    GDBusConnection* bus() {
        // The lambda returns normally even when connecting fails, which marks the flag as done.
        // Later calls then return null at once instead of trying again, and concurrent first
        // callers wait for the one attempt.
        std::call_once(connecting, [this] {
            auto address = options.address ? options.address : sessionBusAddress();
            if (!address) return;
            GError* failure = nullptr;
            // The message bus flag makes GLib send the initial Hello, without which a bus daemon
            // does not accept other calls.
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            connection.reset(
                g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &failure));
            ErrorPtr owned(failure);
            // A closed bus must not end the application.
            if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        });
        return connection.get();
    }

    // Blocks until the reply, an error or the timeout. A reply whose type differs from replyType
    // counts as an error and gives null. A floating `parameters` value, as g_variant_new()
    // returns, is consumed by the call, so callers must not free it.
    VariantPtr call(const char* destination, const char* path, const char* interface, const char* method,
                    GVariant* parameters, const GVariantType* replyType) {
        GError* failure = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(bus(), destination, path, interface, method, parameters, replyType,
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, options.callTimeoutMs, nullptr,
                                                     &failure));
        ErrorPtr owned(failure);
        return reply;
    }
};

MprisPlayers::MprisPlayers() : MprisPlayers(Options{}) {}

MprisPlayers::MprisPlayers(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

MprisPlayers::~MprisPlayers() = default;

std::optional<std::vector<PlayerState>> MprisPlayers::players() {
    // An absent result means the bus could not be asked; an empty list means it answered and no
    // player was found.
    if (!impl_->bus()) return std::nullopt;
    auto names = impl_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return std::nullopt;
    std::vector<std::string> playerNames;
    VariantPtr list(g_variant_get_child_value(names.get(), 0));
    for (gsize i = 0, n = g_variant_n_children(list.get()); i < n; ++i) {
        VariantPtr entry(g_variant_get_child_value(list.get(), i));
        std::string name = g_variant_get_string(entry.get(), nullptr);
        if (isPlayerName(name)) playerNames.push_back(std::move(name));
    }
    // ListNames promises no order. Sorting gives the name order that NowPlayingTracker expects, so
    // its "first" player does not change between readings.
    std::sort(playerNames.begin(), playerNames.end());
    std::vector<PlayerState> result;
    for (const auto& name : playerNames) {
        auto reply = impl_->call(name.c_str(), objectPath, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", playerInterface), G_VARIANT_TYPE("(a{sv})"));
        // A player that quit after ListNames, or did not answer in time, is left out and the rest
        // are still read. The calls run one after another, so three hung players at 500 ms each
        // take about 1500 ms.
        if (reply) result.push_back(stateFrom(name, reply.get()));
    }
    return result;
}

bool MprisPlayers::send(const std::string& player, MediaCommand command) {
    // The name is checked first, so a bad one never causes a connection attempt.
    if (!isPlayerName(player) || !impl_->bus()) return false;
    const char* method = command == MediaCommand::play ? "Play" : "Pause";
    // True means the player answered with the empty tuple, not that its playback state has
    // changed.
    return impl_->call(player.c_str(), objectPath, playerInterface, method, nullptr, G_VARIANT_TYPE_UNIT) != nullptr;
}

bool MprisPlayers::isPlayerName(const std::string& name) {
    // The size test rejects the bare prefix, which has no player part after the dot.
    return name.size() > namePrefix.size() && name.starts_with(namePrefix) && g_dbus_is_name(name.c_str());
}

std::optional<std::string> MprisPlayers::sessionBusAddress() {
    // A variable that is set but empty counts as unset and falls through to the runtime directory.
    if (auto address = Environment::get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    auto runtime = Environment::get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    auto socket = std::filesystem::path(*runtime) / "bus";
    std::error_code error;
    if (!std::filesystem::is_socket(socket, error)) return std::nullopt;
    // Characters with a meaning in a D-Bus address must be escaped: a space becomes %20, while
    // /run/user/1000/bus stays as it is.
    CharsPtr escaped(g_dbus_address_escape_value(socket.c_str()));
    return std::string("unix:path=") + escaped.get();
}

} // namespace platform::media
