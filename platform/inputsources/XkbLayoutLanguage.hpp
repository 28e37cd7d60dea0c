#pragma once

#include <string>

namespace platform::inputsources {

// The language an XKB layout name (for example "ru", "ua", "br") is written in ("ru", "uk",
// "pt-BR"); empty when the layout is not a known one. A variant after "+" or "(" is ignored.
std::string xkbLayoutLanguage(const std::string& layout);

} // namespace platform::inputsources
