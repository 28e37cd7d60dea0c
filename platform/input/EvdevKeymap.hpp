#pragma once

#include "platform/input/X11KeyMap.hpp"

#include <memory>
#include <string>

struct xkb_context;
struct xkb_keymap;

namespace platform::input {

// The symbols of the keys of the session's keyboard layout, compiled by libxkbcommon, for
// reading the kernel's key codes. XKB key codes are the kernel's plus 8, as on X11. Where the
// session's first layout gives a key a symbol outside the virtual key table (a Cyrillic or
// Greek letter), the US layout's symbol of the same key is taken, so a stored combination keeps
// its key on any layout. Immutable once made; safe to share between threads.
class EvdevKeymap {
public:
    // The layout as XKB rule names; empty fields take libxkbcommon's defaults (the
    // XKB_DEFAULT_RULES, ..._LAYOUT, ... variables, else a US keyboard).
    struct Names {
        std::string rules{};
        std::string model{};
        std::string layout{};
        std::string variant{};
        std::string options{};
    };

    // Throws std::runtime_error when the layout cannot be compiled (no XKB data installed, or a
    // layout it does not know).
    explicit EvdevKeymap(const Names& names);
    ~EvdevKeymap();
    EvdevKeymap(EvdevKeymap&&) noexcept;
    EvdevKeymap& operator=(EvdevKeymap&&) noexcept;

    // The unshifted symbol of XKB key code `key`; 0 for a key the layout lacks.
    x11::KeySym symbol(unsigned key) const;

private:
    struct ContextUnref {
        void operator()(xkb_context* context) const noexcept;
    };
    struct KeymapUnref {
        void operator()(xkb_keymap* keymap) const noexcept;
    };

    std::unique_ptr<xkb_context, ContextUnref> context_;
    std::unique_ptr<xkb_keymap, KeymapUnref> session_;
    std::unique_ptr<xkb_keymap, KeymapUnref> us_;
};

} // namespace platform::input
