/*
 * Rewrites a key trigger's label word by word, replacing modifier glyphs with desktop key names;
 * mouse labels come back as they are.
 */
#include "ParlixShell/Services/TriggerOption.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace parlix {
namespace {

// The modifier glyphs of the labels and the key names a Linux desktop uses for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> modifierNames{{
    {"⌘", "Super"},
    {"⌥", "Alt"},
    {"⇧", "Shift"},
    {"⌃", "Ctrl"},
}};

std::string_view keyName(std::string_view word) {
    for (const auto& [glyph, name] : modifierNames) {
        if (word == glyph) return name;
    }
    return word;
}

} // namespace

std::string TriggerOption::shownLabel() const {
    if (isMouse) return label;
    std::string shown;
    std::string_view rest = label;
    while (!rest.empty()) {
        auto space = rest.find(' ');
        auto word = rest.substr(0, space);
        // Leading or doubled spaces give empty words, skipped so that no stray "+" appears.
        if (!word.empty()) {
            if (!shown.empty()) shown += '+';
            shown += keyName(word);
        }
        // The last word has no space after it: substr() above has already taken the whole rest.
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return shown;
}

} // namespace parlix
