#pragma once

#include "platform/ui/Rect.hpp"

#include <string>

namespace platform::ui {

// "(x, y, width, height)" with the shortest decimal form of each number, for fake journals.
std::string describe(const Rect& rect);

} // namespace platform::ui
