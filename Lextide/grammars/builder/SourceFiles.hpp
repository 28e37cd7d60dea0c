#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The builder's file reads and its one write, through the platform file layer. This header is
// read by the C++17 sources of the builder, so it names nothing newer.
namespace lextide::grammars {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readSource(const std::filesystem::path& path);
// Replaces `path` with `text` in one step; what went wrong, or "" when nothing did.
std::string writeOutput(const std::filesystem::path& path, std::string_view text);

} // namespace lextide::grammars
