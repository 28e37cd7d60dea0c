/*
 * Reads and adds binary secrets in the desktop's Secret Service through blocking libsecret calls.
 * Both operations take the same path: get the service, build an attribute table from the service
 * and account names, search with it, then act on the matches. The outcome of the helpers travels
 * in an int out-parameter that has to be checked before their result is used. Apart from the
 * shared schema, this code keeps no state between calls.
 */
#include "platform/keystore/SecretServiceKeyStore.hpp"

#include "platform/glib/GLibHandles.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace platform::keystore {
namespace {

// Built once, on first use, and valid until the process ends, so callers may keep the pointer. The
// zeroed start matters: libsecret reads attributes up to the first entry without a name. Searches
// match on the schema name as well, so changing it or an attribute name leaves items already
// stored unfound.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "platform.keystore.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

using glib::ErrorPtr;
using ServicePtr = glib::ObjectPtr<SecretService>;
using AttributesPtr = glib::HashTablePtr;
using ItemListPtr = glib::ObjectListPtr;
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Needs a non-null error, since the domain is read directly. Codes mean something only within
// their domain, so the D-Bus cases are compared after the domain check. For example,
// G_DBUS_ERROR_SPAWN_FAILED gives notAvailable, while an error from GIO's own domain falls through
// to io.
int statusFor(const GError* error) {
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return KeyStoreStatus::interactionNotAllowed;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return KeyStoreStatus::notAvailable;
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED: return KeyStoreStatus::authFailed;
        default: break;
        }
    }
    return KeyStoreStatus::io;
}

// The session's Secret Service, or the status that says why there is none.
ServicePtr connect(int& status) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    // The error's content is not consulted: whatever the reason, having no service is reported as
    // notAvailable.
    ErrorPtr error(raw);
    status = service ? KeyStoreStatus::success : KeyStoreStatus::notAvailable;
    return service;
}

AttributesPtr attributesFor(const std::string& service, const std::string& account) {
    // The table frees its keys and values with g_free, so each string put in must be a g_strdup
    // copy, literals included.
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(account.c_str()));
    return table;
}

// Searches every collection; with `unlock`, locked matches are unlocked and their secrets loaded.
ItemListPtr search(SecretService* service, GHashTable* attributes, bool unlock, int& status) {
    // SECRET_SEARCH_ALL asks for every match instead of just the first. Without the unlock flags
    // the search raises no prompt and still returns locked items.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                (unlock ? SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS : 0));
    GError* raw = nullptr;
    ItemListPtr items(secret_service_search_sync(service, schema(), attributes, flags, nullptr, &raw));
    ErrorPtr error(raw);
    status = error ? statusFor(error.get()) : KeyStoreStatus::success;
    return items;
}

} // namespace

KeyStore::ReadResult SecretServiceKeyStore::read(const std::string& serviceName, const std::string& account) {
    int status = 0;
    ServicePtr service = connect(status);
    if (!service) return {status, std::nullopt, {}};
    AttributesPtr attributes = attributesFor(serviceName, account);
    ItemListPtr items = search(service.get(), attributes.get(), true, status);
    // An empty GList is a null pointer, so a failed search and one without matches look alike. The
    // status has to be checked first, or a failure would be answered as itemNotFound.
    if (status != KeyStoreStatus::success) return {status, std::nullopt, {}};
    if (!items) return {KeyStoreStatus::itemNotFound, std::nullopt, {}};

    // Only the first match is used. The item belongs to the list, so `items` must outlive it.
    auto* item = static_cast<SecretItem*>(items->data);
    // An item the user did not unlock exists: that is a refusal, never "not found".
    if (secret_item_get_locked(item)) return {KeyStoreStatus::interactionNotAllowed, std::nullopt, {}};
    // This returns a reference of our own, which ValuePtr drops, or null when the item's secret
    // was not loaded.
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {KeyStoreStatus::interactionNotAllowed, std::nullopt, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    // The bytes belong to `value` and are copied out before it is released. The explicit length
    // keeps zero bytes inside the secret.
    return {KeyStoreStatus::success, std::vector<std::uint8_t>(begin, begin + length), {}};
}

int SecretServiceKeyStore::add(const KeyItem& item) {
    int status = 0;
    ServicePtr service = connect(status);
    if (!service) return status;
    AttributesPtr attributes = attributesFor(item.service, item.account);
    // The Secret Service replaces a matching item; adding must never overwrite a key.
    ItemListPtr existing = search(service.get(), attributes.get(), false, status);
    if (status != KeyStoreStatus::success) return status;
    // Locked matches count as duplicates too, and finding them asks the user nothing.
    if (existing) return KeyStoreStatus::duplicateItem;

    // The size is passed explicitly because key data may contain zero bytes; libsecret would take
    // a length of -1 as NUL-terminated text.
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                                    static_cast<gssize>(item.data.size()), "application/octet-stream"));
    GError* raw = nullptr;
    gboolean stored = secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                item.label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return statusFor(error.get());
    return stored ? KeyStoreStatus::success : KeyStoreStatus::io;
}

} // namespace platform::keystore
