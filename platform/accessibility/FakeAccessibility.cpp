#include "platform/accessibility/FakeAccessibility.hpp"

#include <algorithm>

namespace platform::accessibility {
namespace {

// The UTF-8 of code points [start, end) of `text`, clamped to its length.
std::string codePointSlice(const std::string& text, std::int64_t start, std::int64_t end) {
    std::string slice;
    std::int64_t index = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = 1;
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xF0)
            width = 4;
        else if (lead >= 0xE0)
            width = 3;
        else if (lead >= 0xC0)
            width = 2;
        width = std::min(width, text.size() - i);
        if (index >= start && index < end) slice.append(text, i, width);
        i += width;
        ++index;
    }
    return slice;
}

class FakeElement final : public FocusedElement {
public:
    FakeElement(FakeFocusedField field, int& rangeReads) : field_(std::move(field)), rangeReads_(rangeReads) {}

    std::optional<TextRange> selectedTextRange() const override { return field_.selection; }
    std::optional<std::string> value() const override { return field_.value; }
    std::optional<std::string> role() const override { return field_.role; }
    std::optional<std::string> subrole() const override { return field_.subrole; }
    std::optional<std::string> stringForRange(TextRange range) const override {
        ++rangeReads_;
        const auto& source = field_.value ? field_.value : field_.text;
        if (!field_.rangeReadable || !source) return std::nullopt;
        return codePointSlice(*source, range.location, range.location + range.length);
    }

private:
    FakeFocusedField field_;
    int& rangeReads_;
};

} // namespace

std::unique_ptr<FocusedElement> FakeAccessibility::focusedElement() {
    if (!focused) return nullptr;
    return std::make_unique<FakeElement>(*focused, rangeReads);
}

} // namespace platform::accessibility
