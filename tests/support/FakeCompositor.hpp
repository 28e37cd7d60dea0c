#pragma once

#include "platform/core/Descriptor.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A Wayland compositor of the test's own, on a thread of its own, for the backends that speak
// to one without a window: it advertises a seat and, as asked, the virtual-keyboard manager
// (recording the keymap and every key and modifier request) and the data-control clipboard,
// which a test can take as another client would. Its one client joins over a
// connected socket pair, so no socket folder is needed. Every accessor is safe from any thread.
class FakeCompositor {
public:
    struct Options {
        bool virtualKeyboard = true;
        bool refusesKeyboards = false; // answers a new virtual keyboard with the unauthorized error
        bool clipboard = true;         // the data-control manager
    };

    explicit FakeCompositor(Options options);
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    // The client end of the compositor's one connection (invalid once taken).
    platform::files::Descriptor connect();

    // The keymap the last virtual keyboard set, as sent; empty before one was set.
    std::string keymap() const;
    // The virtual keyboards' key and modifier requests in order: "key <code> <state>",
    // "modifiers <depressed> <latched> <locked> <group>".
    std::vector<std::string> keyboardRequests() const;

    // Another client takes the clipboard with these texts by type (none: it empties it).
    void copyFromOtherClient(std::map<std::string, std::string> typed);
    // The types the clipboard's contents are offered in now.
    std::vector<std::string> selectionTypes() const;
    // Asks the client that holds the clipboard for its data of `type`: the read end, which
    // ends once the client has written it (it must handle its events for that).
    platform::files::Descriptor requestSelection(const std::string& type);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
