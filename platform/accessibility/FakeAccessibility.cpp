/*
 * Answers focus questions from fields that a test sets, without a desktop. Each request for the
 * focused element hands out a new element holding its own copy of the field, while range reads and
 * inserted texts are recorded in the FakeAccessibility that made it.
 */
#include "platform/accessibility/FakeAccessibility.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace platform::accessibility {
namespace {

class FakeElement final : public FocusedElement {
public:
    // The counter and the list are held by reference, so the FakeAccessibility must outlive the
    // elements it hands out.
    FakeElement(FakeFocusedField field, int& rangeReads, std::vector<std::string>& inserted)
        : field_(std::move(field)), rangeReads_(rangeReads), inserted_(inserted) {}

    std::optional<TextRange> selectedTextRange() const override { return field_.selection; }
    std::optional<std::string> value() const override { return field_.value; }
    std::optional<std::string> role() const override { return field_.role; }
    std::optional<std::string> subrole() const override { return field_.subrole; }
    std::optional<std::string> stringForRange(TextRange range) const override {
        // Counted before the checks, so a refused read is counted too.
        ++rangeReads_;
        const auto& source = field_.value ? field_.value : field_.text;
        if (!field_.rangeReadable || !source) return std::nullopt;
        // A negative location becomes 0 without shortening the length: location -2 with length 5
        // reads code points 0 to 5.
        auto start = static_cast<std::size_t>(std::max<std::int64_t>(range.location, 0));
        return unicode::codePointSlice(*source, start,
                                       start + static_cast<std::size_t>(std::max<std::int64_t>(range.length, 0)));
    }

    bool insertText(const std::string& text) override {
        if (!field_.takesInsertion) return false;
        // The text is only recorded; the field's value and selection stay as they were.
        inserted_.push_back(text);
        return true;
    }

private:
    FakeFocusedField field_;
    int& rangeReads_;
    std::vector<std::string>& inserted_;
};

} // namespace

std::unique_ptr<FocusedElement> FakeAccessibility::focusedElement() {
    if (!focused || window) return nullptr;
    return std::make_unique<FakeElement>(*focused, rangeReads, inserted);
}

TextFocus FakeAccessibility::textFocus() {
    if (!trusted) return TextFocus::unknown;
    if (window) return *window;
    if (focused) return focused->editable ? TextFocus::editable : TextFocus::elsewhere;
    return focusOnNothing ? TextFocus::elsewhere : TextFocus::unknown;
}

} // namespace platform::accessibility
