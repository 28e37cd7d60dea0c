#include "platform/input/EvdevKeymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <stdexcept>

namespace platform::input {
namespace {

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

xkb_keymap* compile(xkb_context* context, const xkb_rule_names& names) {
    return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

x11::KeySym firstLevelSymbol(xkb_keymap* keymap, unsigned key) {
    const xkb_keysym_t* symbols = nullptr;
    int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &symbols);
    return count > 0 ? symbols[0] : 0;
}

} // namespace

void EvdevKeymap::ContextUnref::operator()(xkb_context* context) const noexcept { xkb_context_unref(context); }

void EvdevKeymap::KeymapUnref::operator()(xkb_keymap* keymap) const noexcept { xkb_keymap_unref(keymap); }

EvdevKeymap::EvdevKeymap(const Names& names) : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {
    if (!context_) throw std::runtime_error("keyboard layout: libxkbcommon has no context");
    // A layout that does not compile is told through the exception, not on stderr.
    xkb_context_set_log_level(context_.get(), XKB_LOG_LEVEL_CRITICAL);
    xkb_rule_names session{orNull(names.rules), orNull(names.model), orNull(names.layout), orNull(names.variant),
                           orNull(names.options)};
    session_.reset(compile(context_.get(), session));
    xkb_rule_names us{nullptr, nullptr, "us", "", ""}; // no options of the session's (a swapped Caps)
    us_.reset(compile(context_.get(), us));
    if (!session_ || !us_)
        throw std::runtime_error("keyboard layout: \"" + names.layout + "\" does not compile (is xkb-data installed?)");
}

EvdevKeymap::~EvdevKeymap() = default;
EvdevKeymap::EvdevKeymap(EvdevKeymap&&) noexcept = default;
EvdevKeymap& EvdevKeymap::operator=(EvdevKeymap&&) noexcept = default;

x11::KeySym EvdevKeymap::symbol(unsigned key) const {
    auto own = firstLevelSymbol(session_.get(), key);
    if (x11::keyCodeForKeySym(own) != x11::unknownKeyCode || x11::modifierFlagForKeySym(own) != 0) return own;
    auto us = firstLevelSymbol(us_.get(), key);
    return x11::keyCodeForKeySym(us) != x11::unknownKeyCode ? us : own;
}

} // namespace platform::input
