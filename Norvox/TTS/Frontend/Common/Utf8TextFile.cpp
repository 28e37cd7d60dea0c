/*
 * Reads a file through the file layer and returns its text unchanged once the bytes have proved to
 * be valid UTF-8.
 */
#include "Norvox/TTS/Frontend/Common/Utf8TextFile.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox::Utf8TextFile {
namespace {

constexpr int fileReadInapplicableStringEncoding = 261;

} // namespace

std::string read(platform::files::FileSystem& files, const std::filesystem::path& path) {
    auto text = platform::files::readText(files, path);
    // Comes after the read, so a file that cannot be read keeps its own error.
    if (!platform::unicode::isValidUtf8(text))
        throw platform::PlatformError::cocoa(
            fileReadInapplicableStringEncoding,
            "The file couldn\u2019t be opened because the text encoding of its contents can\u2019t be determined.",
            path.string());
    return text;
}

} // namespace norvox::Utf8TextFile
