#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>

// The one cache root of speech synthesis, "~/.cache/norvox": every engine and grapheme-to-phoneme
// model keeps its downloaded files in folders below it. Nothing but HOME moves it.
namespace norvox::TtsCacheDirectory {

// The root's location, made with its missing parents when nothing stands there yet (any item
// counts, a regular file too, and is returned as it is). The file system's error passes
// through unchanged. Safe to call from several threads at once.
std::filesystem::path ensure(platform::files::FileSystem& files);

} // namespace norvox::TtsCacheDirectory
