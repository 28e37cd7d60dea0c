#pragma once

#include "platform/core/Descriptor.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A Wayland compositor of the test's own, on a thread of its own, for the backends that speak
// to one without a window: it advertises a seat and, as asked, the virtual-keyboard manager
// (recording the keymap and every key and modifier request). Its one client joins over a
// connected socket pair, so no socket folder is needed. Every accessor is safe from any thread.
class FakeCompositor {
public:
    struct Options {
        bool virtualKeyboard = true;
        bool refusesKeyboards = false; // answers a new virtual keyboard with the unauthorized error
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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
