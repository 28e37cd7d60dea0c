/*
 * Finds the focused element by walking from the AT-SPI desktop to the active window of another
 * application and then into that window, first with one collection query and then with a bounded
 * tree walk. The element found is wrapped so that its text can be read and edited through further
 * synchronous calls. Each such call can fail, and a failure becomes an absent value, a zero count
 * or false rather than an exception. The question of where the focus is gets answered from GTK and
 * X11 first, and AT-SPI is asked only when those leave it open.
 */
#include "platform/accessibility/AtspiAccessibility.hpp"

#include "platform/core/Process.hpp"
#include "platform/glib/GLibHandles.hpp"

#include <atspi/atspi.h>
#include <gtk/gtk.h>

#include <memory>

namespace platform::accessibility {
namespace {

constexpr int callTimeoutMs = 1000;
constexpr int searchLimit = 5000; // accessibles visited when a window offers no collection

template <typename T> using Ref = glib::ObjectPtr<T>;

// Collects a call's error; true when there was one.
class Failure {
public:
    // GLib requires the error pointer to be null when a call receives it, so an object that has
    // already caught an error must not be passed on again.
    GError** out() { return &error_; }
    bool happened() const { return error_ != nullptr; }
    ~Failure() {
        if (error_) g_error_free(error_);
    }

private:
    GError* error_ = nullptr;
};

// Takes ownership of a string that a call returned and copies it, so the GLib buffer is freed on
// every path. Null gives an absent value, while an empty string stays a present one.
std::optional<std::string> takeString(gchar* text) {
    glib::MemoryPtr<gchar> owned(text);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

Ref<AtspiAccessible> child(AtspiAccessible* parent, gint index) {
    Failure failure;
    Ref<AtspiAccessible> found(atspi_accessible_get_child_at_index(parent, index, failure.out()));
    return failure.happened() ? nullptr : std::move(found);
}

// A failed call counts as no children, so loops over the result simply do not run.
gint childCount(AtspiAccessible* parent) {
    Failure failure;
    gint count = atspi_accessible_get_child_count(parent, failure.out());
    return failure.happened() ? 0 : count;
}

// The focused element of a window; `settled` tells that the whole window was searched, so
// that nothing found means nothing in it holds the focus.
struct FocusSearch {
    Ref<AtspiAccessible> focused;
    bool settled = false;
};

// Asks the window's application for the match in a single call instead of one call per node.
// Absent means the question could not be put or got no list; a present result with no element
// means the answer was an empty list.
std::optional<FocusSearch> focusedByCollection(AtspiAccessible* window) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (!collection) return std::nullopt;
    Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    Failure failure;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, failure.out());
    if (!matches) return std::nullopt;
    FocusSearch search{.focused = nullptr, .settled = !failure.happened()};
    // The array holds a reference to each match. The first passes to the result and the others are
    // dropped here, because g_array_free releases only the array's own storage.
    if (matches->len > 0) search.focused.reset(g_array_index(matches, AtspiAccessible*, 0));
    for (guint i = 1; i < matches->len; ++i)
        g_object_unref(g_array_index(matches, AtspiAccessible*, i));
    g_array_free(matches, TRUE);
    return search;
}

// Depth-first walk that tests each child before descending into it. The budget is shared by the
// whole recursion: every node entered costs one, and once it falls below zero all the loops on the
// way up stop. A negative budget afterwards therefore tells the caller that the walk was cut
// short.
Ref<AtspiAccessible> focusedBySearch(AtspiAccessible* node, int& budget) {
    if (--budget < 0) return nullptr;
    gint count = childCount(node);
    for (gint i = 0; i < count && budget >= 0; ++i) {
        auto next = child(node, i);
        if (!next) continue;
        if (hasState(next.get(), ATSPI_STATE_FOCUSED)) return next;
        if (auto found = focusedBySearch(next.get(), budget)) return found;
    }
    return nullptr;
}

FocusSearch focusedIn(AtspiAccessible* window) {
    auto search = focusedByCollection(window);
    // An empty answer from the collection is not taken as final; the tree is still walked.
    if (search && search->focused) return std::move(*search);
    int budget = searchLimit;
    auto found = focusedBySearch(window, budget);
    // Either a walk that ended within its budget or a collection query that answered without error
    // settles the matter. If the walk gives up after 5000 nodes but the collection had returned an
    // empty list, the window still counts as searched.
    bool settled = budget >= 0 || (search && search->settled);
    return {std::move(found), settled};
}

// The active window of another application, with that application.
struct ActiveWindow {
    Ref<AtspiAccessible> application;
    Ref<AtspiAccessible> window;
};

std::optional<ActiveWindow> activeWindow() {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    auto self = static_cast<guint>(process::currentId());
    gint applications = childCount(desktop.get());
    for (gint a = 0; a < applications; ++a) {
        auto application = child(desktop.get(), a);
        if (!application) continue;
        Failure failure;
        // The call stands first in the condition so that the failure is filled in before it is
        // tested. An application whose process id cannot be read is skipped, since it might be
        // this process.
        if (atspi_accessible_get_process_id(application.get(), failure.out()) == self || failure.happened()) continue;
        gint windows = childCount(application.get());
        for (gint w = 0; w < windows; ++w) {
            auto window = child(application.get(), w);
            if (window && hasState(window.get(), ATSPI_STATE_ACTIVE))
                return ActiveWindow{std::move(application), std::move(window)};
        }
    }
    return std::nullopt;
}

// One of this process's toplevel windows has the keyboard focus (none before GTK runs).
bool ownWindowActive() {
    // The caller owns the list but not the windows in it, so only the list is freed.
    std::unique_ptr<GList, decltype(&g_list_free)> windows(gtk_window_list_toplevels(), &g_list_free);
    for (GList* window = windows.get(); window; window = window->next) {
        if (gtk_window_is_active(GTK_WINDOW(window->data))) return true;
    }
    return false;
}

class AtspiElement final : public FocusedElement {
public:
    // Members are initialised in the order they are declared, so accessible_ must stay declared
    // before text_, which is obtained from it. A null text_ marks an element without text, and the
    // text reads then return absent.
    explicit AtspiElement(Ref<AtspiAccessible> accessible)
        : accessible_(std::move(accessible)), text_(atspi_accessible_get_text_iface(accessible_.get())) {}

    std::optional<TextRange> selectedTextRange() const override {
        if (!text_) return std::nullopt;
        Failure failure;
        gint caret = atspi_text_get_caret_offset(text_.get(), failure.out());
        if (failure.happened()) return std::nullopt;
        Failure selectionFailure;
        // Only the first selection is reported. Offsets 3 to 8 become location 3, length 5; if
        // there is no selection or it cannot be read, the caret read above stands in as an empty
        // range.
        if (atspi_text_get_n_selections(text_.get(), selectionFailure.out()) > 0) {
            glib::MemoryPtr<AtspiRange> range(atspi_text_get_selection(text_.get(), 0, selectionFailure.out()));
            if (range) return TextRange{range->start_offset, range->end_offset - range->start_offset};
        }
        return TextRange{caret, 0};
    }

    std::optional<std::string> value() const override {
        if (!text_) return std::nullopt;
        Failure failure;
        // An end offset of -1 asks for the text up to its end.
        auto text = takeString(atspi_text_get_text(text_.get(), 0, -1, failure.out()));
        return failure.happened() ? std::nullopt : text;
    }

    std::optional<std::string> role() const override {
        Failure failure;
        AtspiRole role = atspi_accessible_get_role(accessible_.get(), failure.out());
        if (failure.happened()) return std::nullopt;
        // Password entries get the layer's shared role name, so callers can recognise them without
        // knowing AT-SPI's own role names.
        if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::string(Role::secureTextField);
        return takeString(atspi_role_get_name(role));
    }

    std::optional<std::string> subrole() const override { return std::nullopt; }

    std::optional<std::string> stringForRange(TextRange range) const override {
        if (!text_) return std::nullopt;
        Failure failure;
        // AT-SPI takes a start and an exclusive end, so location 3 with length 5 is asked for as 3
        // to 8.
        auto text = takeString(atspi_text_get_text(text_.get(), static_cast<gint>(range.location),
                                                   static_cast<gint>(range.location + range.length), failure.out()));
        return failure.happened() ? std::nullopt : text;
    }

    // Replaces the selection in two steps, deletion and then insertion at the same start. The
    // range is read before the deletion, and a present range also guarantees that text_ is not
    // null when the caret is moved below.
    bool insertText(const std::string& text) override {
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_.get()));
        auto range = selectedTextRange();
        if (!editable || !range) return false;
        auto start = static_cast<gint>(range->location);
        if (range->length > 0) {
            Failure failure;
            atspi_editable_text_delete_text(editable.get(), start, static_cast<gint>(range->location + range->length),
                                            failure.out());
            if (failure.happened()) return false;
        }
        Failure failure;
        bool inserted = atspi_editable_text_insert_text(editable.get(), start, text.c_str(),
                                                        static_cast<gint>(text.size()), failure.out()) &&
                        !failure.happened();
        if (inserted) {
            Failure caretFailure; // a caret left where it was is no reason to call the insertion failed
            // The insertion is given the length in bytes, but the caret moves by characters: "né"
            // inserted at 3 is three bytes long and leaves the caret at 5.
            atspi_text_set_caret_offset(
                text_.get(), start + static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()))),
                caretFailure.out());
        }
        return inserted;
    }

private:
    Ref<AtspiAccessible> accessible_;
    Ref<AtspiText> text_;
};

} // namespace

// atspi_init returns 0 on success and 1 when it was already initialised, so both count as usable.
AtspiAccessibility::AtspiAccessibility() : initialised_(atspi_init() <= 1) {
    if (initialised_) atspi_set_timeout(callTimeoutMs, callTimeoutMs);
}

bool AtspiAccessibility::isProcessTrusted() {
    if (!initialised_) return false;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    Failure failure;
    // The count itself is ignored; the call is made to see whether the bus answers it without an
    // error.
    atspi_accessible_get_child_count(desktop.get(), failure.out());
    return !failure.happened();
}

std::unique_ptr<FocusedElement> AtspiAccessibility::focusedElement() {
    if (!initialised_) return nullptr;
    auto active = activeWindow();
    if (!active) return nullptr;
    auto search = focusedIn(active->window.get());
    if (!search.focused) return nullptr;
    return std::make_unique<AtspiElement>(std::move(search.focused));
}

// The order of the checks matters. This process's windows are ruled out before anything else,
// because activeWindow() skips them and could not report them. An X11 answer of other or unknown
// decides nothing and leads on to AT-SPI.
TextFocus AtspiAccessibility::textFocus() {
    if (ownWindowActive()) return TextFocus::ownWindow;
    switch (activeWindow_.holder()) {
    case X11ActiveWindow::Holder::none: return TextFocus::noWindow;
    case X11ActiveWindow::Holder::own: return TextFocus::ownWindow;
    case X11ActiveWindow::Holder::other:
    case X11ActiveWindow::Holder::unknown: break;
    }
    // Without an accessible window in front the application there may simply not speak
    // AT-SPI (many terminals and toolkits): nothing tells whether a paste lands.
    if (!initialised_) return TextFocus::unknown;
    auto active = activeWindow();
    if (!active) return TextFocus::unknown;
    auto search = focusedIn(active->window.get());
    // Only a settled search proves that the focus is on nothing; one that was cut short leaves the
    // answer unknown.
    if (!search.focused) return search.settled ? TextFocus::elsewhere : TextFocus::unknown;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(search.focused.get()));
    // Both conditions are needed: a read-only document may offer the text interface without being
    // editable, and it then counts as elsewhere.
    bool takesText = text && hasState(search.focused.get(), ATSPI_STATE_EDITABLE);
    return takesText ? TextFocus::editable : TextFocus::elsewhere;
}

std::optional<std::string> AtspiAccessibility::frontApplicationName() {
    if (!initialised_) return std::nullopt;
    auto active = activeWindow();
    if (!active) return std::nullopt;
    Failure failure;
    auto name = takeString(atspi_accessible_get_name(active->application.get(), failure.out()));
    // An empty name is treated like a missing one, so callers never receive an empty string.
    if (failure.happened() || !name || name->empty()) return std::nullopt;
    return name;
}

} // namespace platform::accessibility
