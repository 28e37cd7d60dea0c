/*
 * Lists the enabled keyboard sources, reports the current one and steps to the next, turning each
 * platform source into an id, a display name and a short badge. selectNext() builds on sources()
 * and current(), and both shape their results through layoutOf(), which asks badge() for the text.
 * The platform is asked again on each call, so the answers follow changes made elsewhere.
 */
#include "ParlixShell/Dictation/KeyboardLayout.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace parlix {

using platform::inputsources::InputSource;

namespace {

// Badges that differ from the language code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> badgeByLanguage{{
    {"ru", "РУ"},
    {"uk", "УК"},
    {"be", "БЕ"},
    {"nb", "NO"},
    {"nn", "NO"},
    {"cs", "CZ"},
}};

// The first two code points, upper-cased, when there are two.
std::optional<std::string> twoUpper(const std::string& text) {
    // Counts code points rather than bytes, since a single Cyrillic letter takes two bytes in
    // UTF-8.
    auto points = platform::unicode::codePoints(text);
    if (points.size() < 2) return std::nullopt;
    return platform::unicode::uppercased(platform::unicode::fromCodePoints({points[0], points[1]}));
}

} // namespace

std::string KeyboardLayout::badge(const std::vector<std::string>& languages, const std::string& id) {
    if (!languages.empty()) {
        // Only the first language counts: "en-US" gives "en". Without a hyphen find() returns
        // npos, and substr() then takes the whole string.
        std::string language = platform::unicode::lowercased(languages.front().substr(0, languages.front().find('-')));
        if (!language.empty()) {
            for (auto [code, badge] : badgeByLanguage) {
                if (code == language) return std::string(badge);
            }
            // Upper-casing can change the number of code points, so the length is checked again; a
            // result of another length falls through to the id.
            if (auto badge = twoUpper(language); badge && platform::unicode::codePointCount(*badge) == 2) return *badge;
        }
    }
    // The fallback reads the id after its last dot: "layouts.German" gives "German", then the
    // letters G and e, then "GE". Digits and signs are skipped, and one letter alone is still
    // used.
    auto dot = id.rfind('.');
    std::string last = dot == std::string::npos ? id : id.substr(dot + 1);
    std::vector<char32_t> letters;
    for (char32_t point : platform::unicode::codePoints(last)) {
        if (platform::unicode::isLetter(point) && letters.size() < 2) letters.push_back(point);
    }
    if (letters.empty()) return "?";
    return platform::unicode::uppercased(platform::unicode::fromCodePoints(letters));
}

KeyboardLayout::Layout KeyboardLayout::layoutOf(const InputSource& source) {
    return {source.id, source.localizedName.value_or(source.id), badge(source.languages, source.id)};
}

std::vector<KeyboardLayout::Layout> KeyboardLayout::sources() const {
    std::vector<Layout> layouts;
    for (const auto& source : sources_.enabledInputSources()) {
        // current() does not apply this filter, so the layout in use may be missing from this
        // list.
        if (source.category != platform::inputsources::keyboardInputSourceCategory || !source.isSelectCapable ||
            !source.isEnabled || source.id.empty())
            continue;
        layouts.push_back(layoutOf(source));
    }
    return layouts;
}

std::optional<KeyboardLayout::Layout> KeyboardLayout::current() const {
    auto source = sources_.currentKeyboardInputSource();
    if (!source || source->id.empty()) return std::nullopt;
    return layoutOf(*source);
}

std::optional<KeyboardLayout::Layout> KeyboardLayout::selectNext() {
    auto layouts = sources();
    if (layouts.size() < 2) return current();
    auto now = current();
    auto found = now ? std::ranges::find(layouts, now->id, &Layout::id) : layouts.end();
    // With A, B and C, being at B gives C; being at C, or at a layout outside the list, gives A.
    // The end check comes first because nothing may be read past the last element.
    const Layout& next =
        found == layouts.end() || std::next(found) == layouts.end() ? layouts.front() : *std::next(found);
    if (!sources_.select(next.id)) return std::nullopt;
    return next;
}

} // namespace parlix
