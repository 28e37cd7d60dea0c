#include "platform/pasteboard/GtkPasteboard.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <gtk/gtk.h>

#include <map>
#include <string_view>
#include <vector>

namespace platform::pasteboard {
namespace {

constexpr guint textInfo = 0;
constexpr guint hintInfo = 1;
constexpr guint emptyInfo = 2;     // a private target offered when there is nothing else
constexpr guint firstTypeInfo = 3; // then one per other type, in `types` order

struct TargetListUnref {
    void operator()(GtkTargetList* list) const noexcept { gtk_target_list_unref(list); }
};
using TargetListPtr = std::unique_ptr<GtkTargetList, TargetListUnref>;

// The target table made from a list, freed with its length.
class TargetTable {
public:
    explicit TargetTable(GtkTargetList* list) : entries_(gtk_target_table_new_from_list(list, &count_)) {}
    ~TargetTable() { gtk_target_table_free(entries_, count_); }
    TargetTable(const TargetTable&) = delete;
    TargetTable& operator=(const TargetTable&) = delete;
    GtkTargetEntry* entries() const { return entries_; }
    guint count() const { return static_cast<guint>(count_); }

private:
    gint count_ = 0;
    GtkTargetEntry* entries_;
};

// Whether the display has a clipboard at all: a Wayland compositor without a seat (a headless
// one) has none, and GTK crashes when asked to set it there.
bool hasClipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display && gdk_display_get_default_seat(display) != nullptr;
}

} // namespace

struct GtkPasteboard::Impl {
    Impl()
        : clipboard(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)), owner(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
        ownerChange = g_signal_connect(clipboard, "owner-change", G_CALLBACK(&Impl::onOwnerChange), this);
    }

    ~Impl() {
        g_signal_handler_disconnect(clipboard, ownerChange);
        if (owns()) gtk_clipboard_clear(clipboard);
    }

    bool owns() const { return gtk_clipboard_get_owner(clipboard) == owner.get(); }

    static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer user) noexcept {
        auto* self = static_cast<Impl*>(user);
        if (!self->owns()) ++self->count; // another application took the clipboard
    }

    // The clipboard provider: GTK asks for the bytes of one offered target.
    static void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) noexcept {
        log::guardCallback("clipboard provider", [&] {
            if (auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(user), "pasteboard")))
                self->fill(data, info);
        });
    }

    // Writes the offered target `info` of the current contents into `data`.
    void fill(GtkSelectionData* data, guint info) {
        if (info == textInfo) {
            const auto& text = contents[plainTextType];
            gtk_selection_data_set_text(data, text.c_str(), static_cast<gint>(text.size()));
        } else if (info == hintInfo) {
            const std::string_view secret = passwordManagerHintText;
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(secret.data()), static_cast<gint>(secret.size()));
        } else if (info - firstTypeInfo < types.size()) {
            const auto& text = contents[types[info - firstTypeInfo]];
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
        }
    }

    // Offers the current contents; the owner-change that follows is our own and not counted.
    bool publish() {
        if (!hasClipboard()) return false;
        TargetListPtr targets(gtk_target_list_new(nullptr, 0));
        GtkTargetList* list = targets.get();
        types.clear();
        bool hinted = false;
        for (const auto& [type, text] : contents) {
            if (type == plainTextType) {
                gtk_target_list_add_text_targets(list, textInfo);
            } else if (isMarkerType(type)) {
                if (!hinted) gtk_target_list_add(list, gdk_atom_intern(passwordManagerHintType, FALSE), 0, hintInfo);
                hinted = true;
            } else {
                gtk_target_list_add(list, gdk_atom_intern(type.c_str(), FALSE), 0,
                                    firstTypeInfo + static_cast<guint>(types.size()));
                types.push_back(type);
            }
        }
        // An empty clipboard is still ours: offer one private target and nothing under it.
        if (contents.empty()) gtk_target_list_add(list, gdk_atom_intern(emptyClipboardType, FALSE), 0, emptyInfo);
        const TargetTable table(list);
        g_object_set_data(owner.get(), "pasteboard", this);
        return gtk_clipboard_set_with_owner(
            clipboard, table.entries(), table.count(), &Impl::provide, [](GtkClipboard*, gpointer) noexcept {},
            owner.get());
    }

    GtkClipboard* clipboard;
    glib::ObjectPtr<GObject> owner;
    gulong ownerChange = 0;
    std::int64_t count = 0;
    std::map<std::string, std::string> contents;
    std::vector<std::string> types; // the offered types other than text and the markers
};

GtkPasteboard::GtkPasteboard() : impl_(std::make_unique<Impl>()) {}
GtkPasteboard::~GtkPasteboard() = default;

std::int64_t GtkPasteboard::changeCount() { return impl_->count; }

void GtkPasteboard::clearContents() {
    ++impl_->count;
    impl_->contents.clear();
    impl_->publish();
}

bool GtkPasteboard::setString(const std::string& text, const std::string& type) {
    impl_->contents[type] = text;
    return impl_->publish();
}

std::optional<std::string> GtkPasteboard::string(const std::string& type) {
    if (impl_->owns()) {
        auto found = impl_->contents.find(type);
        if (found == impl_->contents.end()) return std::nullopt;
        return found->second;
    }
    if (type != plainTextType || !hasClipboard()) return std::nullopt;
    glib::MemoryPtr<gchar> text(gtk_clipboard_wait_for_text(impl_->clipboard));
    if (!text) return std::nullopt;
    return std::string(text.get());
}

bool GtkPasteboard::reachesOtherApplications() const {
    GdkDisplay* display = gdk_display_get_default();
    return !display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay";
}

} // namespace platform::pasteboard
