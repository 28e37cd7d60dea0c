#pragma once

#include "platform/core/Json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// The text files of a model folder (config.json, the vocabulary), with every fault a ModelError
// naming the file. For the readers' sources only: it brings in the JSON library.
namespace platform::ctranslate2 {

std::string readModelText(const std::filesystem::path& path);
Json parseModelJson(std::string_view text, const std::string& fileName);

} // namespace platform::ctranslate2
