/*
 * Builds the errors for a table that cannot be parsed. Both factories go through the one private
 * constructor, which composes the message and keeps the parts it was made from.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTablesLoadError.hpp"

namespace norvox {
namespace {

std::string describeTables(MandarinJiebaHmmTablesLoadError::Case errorCase, const std::string& text,
                           std::int64_t expected, std::int64_t actual) {
    // The sizes are left out here; truncated() passes 0 for both, so they carry no meaning in this
    // case.
    if (errorCase == MandarinJiebaHmmTablesLoadError::Case::truncated)
        return "Jieba HMM table " + text + " is truncated";
    return "Jieba HMM table " + text + " has size " + std::to_string(actual) + " bytes, expected " +
           std::to_string(expected);
}

} // namespace

// The base class is initialized first, so the message is composed while text still holds its
// value; only then is text moved into text_.
MandarinJiebaHmmTablesLoadError::MandarinJiebaHmmTablesLoadError(Case errorCase, std::string text,
                                                                 std::int64_t expected, std::int64_t actual)
    : LocalizedError(describeTables(errorCase, text, expected, actual)), case_(errorCase), text_(std::move(text)),
      expected_(expected), actual_(actual) {}

MandarinJiebaHmmTablesLoadError MandarinJiebaHmmTablesLoadError::truncated(std::string text) {
    return {Case::truncated, std::move(text), 0, 0};
}

MandarinJiebaHmmTablesLoadError MandarinJiebaHmmTablesLoadError::wrongSize(std::string name, std::int64_t expected,
                                                                           std::int64_t actual) {
    return {Case::wrongSize, std::move(name), expected, actual};
}

} // namespace norvox
