/*
 * Reads a model's text files and parses their JSON, rethrowing a failure of either as ModelError,
 * so callers handle one exception type that carries the file's name and the underlying cause.
 */
#include "platform/ctranslate2/ModelText.hpp"

#include "platform/core/Files.hpp"
#include "platform/ctranslate2/ModelError.hpp"

#include <exception>

namespace platform::ctranslate2 {

std::string readModelText(const std::filesystem::path& path) {
    try {
        return files::readText(path);
    } catch (const std::exception& error) {
        throw ModelError(path.string(), std::string("cannot be read: ") + error.what());
    }
}

Json parseModelJson(std::string_view text, const std::string& fileName) {
    try {
        return Json::parse(text);
    } catch (const std::exception& error) {
        throw ModelError(fileName, std::string("is not valid JSON: ") + error.what());
    }
}

} // namespace platform::ctranslate2
