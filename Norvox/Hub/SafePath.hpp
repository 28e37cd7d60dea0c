#pragma once

#include <string_view>

namespace norvox {

// Whether `path` may be joined below a local folder: not empty, relative, "/"-separated,
// without empty, "." or ".." components, backslashes or NUL bytes. Paths that come from a
// hub listing or a caller's variant text must pass before they touch the disk.
bool isSafeRelativePath(std::string_view path);

} // namespace norvox
