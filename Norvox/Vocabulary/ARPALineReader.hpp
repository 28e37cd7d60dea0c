#pragma once

#include "platform/core/File.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// Reads a text file line by line in 65536-byte chunks, holding at most one chunk (or as many as
// one long line spans): returned lines are dropped from the buffer before the next read, not one
// by one. Lines end at a line feed; a last line without one counts too. Owns its file, which
// closes when the reader goes. One thread at a time.
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536; // bytes per read

    // One line with white space and line ends trimmed from both ends. A line that is not valid
    // UTF-8 comes back with each bad sequence as U+FFFD and `valid` false.
    struct Line {
        std::string text;
        bool valid = true;
    };

    explicit ARPALineReader(std::unique_ptr<platform::files::File> file) : file_(std::move(file)) {}

    // The next line, or none at the end of the file. Read errors are thrown (PlatformError).
    std::optional<Line> readLine();

private:
    static Line lineOf(std::string_view bytes);

    std::unique_ptr<platform::files::File> file_;
    std::vector<char> buffer_; // bytes read; those from start_ on are not returned yet
    std::size_t start_ = 0;    // where the next line begins in buffer_
    std::size_t searched_ = 0; // bytes from start_ already known to hold no line feed
    bool eof_ = false;
};

} // namespace norvox
