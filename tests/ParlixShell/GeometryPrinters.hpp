#pragma once

#include "platform/ui/FakeFormat.hpp"

#include <ostream>

// Readable geometry in test failures.
namespace platform::ui {

inline void PrintTo(const Rect& rect, std::ostream* out) { *out << describe(rect); }
inline void PrintTo(const Size& size, std::ostream* out) { *out << describe({0, 0, size.width, size.height}); }

} // namespace platform::ui
