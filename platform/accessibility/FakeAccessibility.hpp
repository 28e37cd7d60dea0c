#pragma once

#include "platform/accessibility/Accessibility.hpp"

#include <vector>

namespace platform::accessibility {

// A focused element for tests: plain fields, every one optional. stringForRange answers from
// `text` (the value, or a text that is not exposed as the value) unless `rangeReadable` is
// false. Ranges are in code points and clamped to the text.
struct FakeFocusedField {
    std::optional<TextRange> selection{};
    std::optional<std::string> value{};
    std::optional<std::string> text{}; // what stringForRange reads when there is no value
    std::optional<std::string> role{};
    std::optional<std::string> subrole{};
    bool rangeReadable = true;
    bool editable = true;        // false: a focused element that takes no text (a button, a label)
    bool takesInsertion = false; // insertText() succeeds (and is recorded)
};

// The accessibility interface for tests: trust, the focused field and the application in
// front are set by the test; reads of the field and offers of trust are counted. Untrusted,
// the focus is unknown; with `window` set, the focus is that and no field is focused.
class FakeAccessibility final : public Accessibility {
public:
    bool trusted = true;
    std::optional<FakeFocusedField> focused;
    std::optional<std::string> frontApplication;
    // With no focused field: the application in front shows its focus on nothing (true), or
    // nothing accessible is in front (false).
    bool focusOnNothing = false;
    // What the window system tells before the focused element is asked: ownWindow or
    // noWindow; absent: another application's window has the focus.
    std::optional<TextFocus> window;
    int rangeReads = 0;                // stringForRange calls
    int trustOffers = 0;               // offerTrust calls
    std::vector<std::string> inserted; // texts insertText() took

    bool isProcessTrusted() override { return trusted; }
    void offerTrust() override { ++trustOffers; }
    std::unique_ptr<FocusedElement> focusedElement() override;
    TextFocus textFocus() override;
    std::optional<std::string> frontApplicationName() override { return frontApplication; }
};

} // namespace platform::accessibility
