#pragma once

#include <filesystem>

// The folder of a model set as its loader is given it, and the models root the hub works in.
// The hub fills <root>/<repository folder>, so the root is the folder's parent; a folder named
// with a trailing separator (".../name/") or a trailing "." is the same folder as ".../name",
// whose parent std::filesystem would otherwise take to be ".../name" itself.
namespace norvox::modelfolder {

// The folder written without "." and ".." steps and without a trailing separator.
std::filesystem::path normalized(const std::filesystem::path& folder);
// The models root to hand to the hub for a model set kept in `folder`: the normalized folder's parent.
std::filesystem::path hubRoot(const std::filesystem::path& folder);

} // namespace norvox::modelfolder
