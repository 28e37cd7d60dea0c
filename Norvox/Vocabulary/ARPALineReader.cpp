/*
 * Cuts a file into trimmed lines over one buffer. The reader looks for a line feed in the bytes
 * not yet returned, reads another chunk when there is none, and repeats; start_ and searched_
 * carry its position from call to call.
 */
#include "Norvox/Vocabulary/ARPALineReader.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {

ARPALineReader::Line ARPALineReader::lineOf(std::string_view bytes) {
    const bool valid = platform::unicode::isValidUtf8(bytes);
    return {platform::unicode::trimmed(valid ? std::string(bytes) : platform::unicode::sanitizeUtf8(bytes)), valid};
}

std::optional<ARPALineReader::Line> ARPALineReader::readLine() {
    for (;;) {
        // Skips the bytes searched in earlier rounds, so a line spanning several chunks is not
        // rescanned from its start after each read.
        const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + searched_);
        const auto feed = std::find(from, buffer_.end(), '\n');
        if (feed != buffer_.end()) {
            const auto end = static_cast<std::size_t>(feed - buffer_.begin());
            auto line = lineOf(std::string_view(buffer_.data() + start_, end - start_));
            start_ = end + 1;
            searched_ = 0;
            return line;
        }
        searched_ = buffer_.size() - start_;
        if (eof_) {
            if (searched_ == 0) return std::nullopt;
            auto line = lineOf(std::string_view(buffer_.data() + start_, searched_));
            start_ = buffer_.size();
            searched_ = 0;
            return line;
        }
        // Drop the bytes already returned before reading on, so the buffer holds one line's worth.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        const auto size = buffer_.size();
        buffer_.resize(size + chunkSize);
        const auto read = file_->read(std::as_writable_bytes(std::span(buffer_.data() + size, chunkSize)));
        // After a short read the tail is still filler zeros, which must not be taken for text.
        buffer_.resize(size + read);
        // Only an empty read marks the end of the file; a short one does not.
        if (read == 0) eof_ = true;
    }
}

} // namespace norvox
