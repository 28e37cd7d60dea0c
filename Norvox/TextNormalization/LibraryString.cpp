/*
 * Converts between C++ strings and the library's C strings, owning each copy.
 */
#include "Norvox/TextNormalization/LibraryString.hpp"

#include "Lextide/include/lextide.h"

#include <memory>

namespace norvox::library_string {

std::string argument(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

std::optional<std::string> take(char* result) {
    // The owner frees the result even if the copy throws.
    const std::unique_ptr<char, decltype(&nemo_free_string)> owned(result, nemo_free_string);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

} // namespace norvox::library_string
