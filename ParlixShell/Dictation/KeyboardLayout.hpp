#pragma once

#include "platform/inputsources/InputSources.hpp"

#include <optional>
#include <string>
#include <vector>

namespace parlix {

// The keyboard layout in use, with a two-letter badge for the island ("РУ" for Russian), and
// switching to the next enabled layout. Nothing to do with the interface language. Holds no
// state of its own; main thread only.
class KeyboardLayout {
public:
    struct Layout {
        std::string id;
        std::string name;  // the localized name, or the id when there is none
        std::string badge; // normally two upper-case letters; "?" when nothing fits
        bool operator==(const Layout&) const = default;
    };

    explicit KeyboardLayout(platform::inputsources::InputSources& sources) : sources_(sources) {}

    // The layout in use; absent when there is none or it has no id.
    std::optional<Layout> current() const;
    // Selects the next selectable layout, wrapping round, and returns it; with fewer than two
    // selects nothing and returns the current one. Absent when the selection failed.
    std::optional<Layout> selectNext();

    // The badge of a source with these languages and this id.
    static std::string badge(const std::vector<std::string>& languages, const std::string& id);

private:
    static Layout layoutOf(const platform::inputsources::InputSource& source);
    std::vector<Layout> sources() const;

    platform::inputsources::InputSources& sources_;
};

} // namespace parlix
