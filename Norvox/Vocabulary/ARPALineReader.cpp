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
        const auto feed = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(searched_), buffer_.end(), '\n');
        if (feed != buffer_.end()) {
            auto line = lineOf(std::string_view(buffer_.data(), static_cast<std::size_t>(feed - buffer_.begin())));
            buffer_.erase(buffer_.begin(), feed + 1);
            searched_ = 0;
            return line;
        }
        searched_ = buffer_.size();
        if (eof_) {
            if (buffer_.empty()) return std::nullopt;
            auto line = lineOf(std::string_view(buffer_.data(), buffer_.size()));
            buffer_.clear();
            searched_ = 0;
            return line;
        }
        const auto start = buffer_.size();
        buffer_.resize(start + chunkSize);
        const auto read = file_->read(std::as_writable_bytes(std::span(buffer_.data() + start, chunkSize)));
        buffer_.resize(start + read);
        if (read == 0) eof_ = true;
    }
}

} // namespace norvox
