#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <string>

// Reading the front end's text resources (word lists, vocabularies, polyphone lists).
namespace norvox::Utf8TextFile {

// The whole file as text. A read failure is the file layer's error; bytes that are not valid
// UTF-8 a PlatformError of the file domain (code 261, an inapplicable text encoding) naming the path.
std::string read(platform::files::FileSystem& files, const std::filesystem::path& path);

} // namespace norvox::Utf8TextFile
