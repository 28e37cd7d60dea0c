/*
 * Turns rectangles into text for journal lines, independent of the locale: 0, 0, 100 and 22.5 give
 * "(0, 0, 100, 22.5)".
 */
#include "platform/ui/FakeFormat.hpp"

#include <charconv>

namespace platform::ui {
namespace {

std::string number(double value) {
    // The shortest form of a double needs at most 24 characters, so 32 always suffice.
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {buffer, end};
}

} // namespace

std::string describe(const Rect& rect) {
    return "(" + number(rect.x) + ", " + number(rect.y) + ", " + number(rect.width) + ", " + number(rect.height) + ")";
}

} // namespace platform::ui
