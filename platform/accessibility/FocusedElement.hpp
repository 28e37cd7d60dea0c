#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::accessibility {

// A run of text in an element, counted in characters (Unicode code points), the one unit of
// every offset and length of this layer.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const TextRange&) const = default;
};

// Role names an element may report.
namespace Role {
inline constexpr const char* secureTextField = "AXSecureTextField";
} // namespace Role

// The element of the desktop that has the keyboard focus, as the accessibility interface
// shows it. Each read asks the element's application and may fail, which gives an absent
// value. Main thread only.
class FocusedElement {
public:
    virtual ~FocusedElement() = default;

    // The selection, or the caret as an empty range; absent when the element has no text.
    virtual std::optional<TextRange> selectedTextRange() const = 0;
    // The element's whole text, UTF-8; absent when its value is not text.
    virtual std::optional<std::string> value() const = 0;
    virtual std::optional<std::string> role() const = 0;
    virtual std::optional<std::string> subrole() const = 0;
    // The text in `range`; absent when it cannot be read.
    virtual std::optional<std::string> stringForRange(TextRange range) const = 0;
    // Puts `text` (UTF-8) in place of the selection, or at the caret, as typing would, and the
    // caret after it; false when the element takes no such edit.
    virtual bool insertText(const std::string& text) = 0;
};

} // namespace platform::accessibility
