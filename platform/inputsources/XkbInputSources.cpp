/*
 * Reads the keyboard layouts from the X server and switches between them. Lookups and selection
 * both start from enabledInputSources(), which opens the display once, keeps it, and rebuilds the
 * list on each call from the root window's rules property and the XKB group names. A source's
 * position in that list is its XKB group number, and both the current-source lookup and select()
 * depend on that.
 */
#include "platform/inputsources/XkbInputSources.hpp"

#include "platform/inputsources/XkbLayoutLanguage.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <utility>

namespace platform::inputsources {
namespace {

// Empty parts are kept so that positions still match groups: ",phonetic" gives "" and "phonetic",
// and an empty text gives one empty part. For the last part `comma` is npos, and substr cuts the
// oversized length at the end of the text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

} // namespace

struct XkbInputSources::Connection {
    struct Closer {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };
    std::unique_ptr<Display, Closer> display;

    // The layouts and variants of the session's rules, one per group.
    std::pair<std::vector<std::string>, std::vector<std::string>> layouts() const {
        Display* d = display.get();
        // True looks the atom up without creating it, so a server where nobody has set the
        // property gives None and no layouts.
        Atom rules = XInternAtom(d, "_XKB_RULES_NAMES", True);
        if (rules == None) return {};
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 4096 bytes are fetched. The call can succeed
        // without a property to return, hence the separate check of `data`.
        if (XGetWindowProperty(d, DefaultRootWindow(d), rules, 0, 1024, False, XA_STRING, &type, &format, &items, &left,
                               &data) != Success ||
            !data)
            return {};
        // rules, model, layout, variant, options, separated by NULs
        std::vector<std::string> fields;
        std::string text(reinterpret_cast<const char*>(data), items);
        XFree(data);
        std::size_t start = 0;
        // Stopping at five fields keeps a NUL after the options from adding an empty sixth one.
        while (fields.size() < 5 && start <= text.size()) {
            auto end = text.find('\0', start);
            fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (fields.size() < 3 || fields[2].empty()) return {};
        auto variants = fields.size() > 3 ? split(fields[3]) : std::vector<std::string>{};
        return {split(fields[2]), variants};
    }

    std::vector<std::string> groupNames() const {
        std::vector<std::string> names;
        XkbDescPtr description = XkbAllocKeyboard();
        if (!description) return names;
        if (XkbGetNames(display.get(), XkbGroupNamesMask, description) == Success && description->names) {
            for (int group = 0; group < XkbNumKbdGroups; ++group) {
                Atom atom = description->names->groups[group];
                char* name = atom != None ? XGetAtomName(display.get(), atom) : nullptr;
                // A group without a name still takes its slot, so the index into `names` stays the
                // group number.
                names.push_back(name ? name : "");
                if (name) XFree(name);
            }
        }
        XkbFreeKeyboard(description, 0, True);
        return names;
    }

    std::vector<InputSource> sources() const {
        auto [layouts, variants] = this->layouts();
        auto names = groupNames();
        std::vector<InputSource> list;
        for (std::size_t group = 0; group < layouts.size() && group < XkbNumKbdGroups; ++group) {
            std::string variant = group < variants.size() ? variants[group] : "";
            // With layouts "us,ru" and variants ",phonetic", group 0 becomes "xkb.layout.us" and
            // group 1 "xkb.layout.ru-phonetic".
            InputSource source{"xkb.layout." + layouts[group] + (variant.empty() ? "" : "-" + variant),
                               std::nullopt,
                               keyboardInputSourceCategory,
                               true,
                               true,
                               {}};
            if (group < names.size() && !names[group].empty()) source.localizedName = names[group];
            auto language = xkbLayoutLanguage(layouts[group]);
            if (!language.empty()) source.languages.push_back(language);
            list.push_back(std::move(source));
        }
        return list;
    }
};

// Defined here, where Connection is complete, because destroying the unique_ptr needs the full
// type.
XkbInputSources::XkbInputSources() = default;
XkbInputSources::~XkbInputSources() = default;

std::vector<InputSource> XkbInputSources::enabledInputSources() {
    if (!connection_) {
        // A failed open is not remembered, so the next call tries again.
        std::unique_ptr<Display, Connection::Closer> opened(XOpenDisplay(nullptr));
        if (!opened) return {};
        connection_ = std::make_unique<Connection>(Connection{std::move(opened)});
    }
    return connection_->sources();
}

std::optional<InputSource> XkbInputSources::currentKeyboardInputSource() {
    auto sources = enabledInputSources();
    if (sources.empty()) return std::nullopt;
    XkbStateRec state{};
    // The connection exists here, since a non-empty list can only come from an open one.
    // `state.group` is the effective group, which may lie beyond the layouts listed in the rules.
    if (XkbGetState(connection_->display.get(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    auto group = static_cast<std::size_t>(state.group);
    if (group >= sources.size()) return std::nullopt;
    return sources[group];
}

bool XkbInputSources::select(const std::string& id) {
    auto sources = enabledInputSources();
    for (std::size_t group = 0; group < sources.size(); ++group) {
        if (sources[group].id != id) continue;
        Display* d = connection_->display.get();
        if (!XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group))) return false;
        // Xlib buffers requests; the sync sends the lock and waits until the server has processed
        // it, so a later state query sees the new group.
        XSync(d, False);
        return true;
    }
    return false;
}

} // namespace platform::inputsources
