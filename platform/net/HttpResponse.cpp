/*
 * Reads the length from the header text and gives -1 unless all of it is one number: two joined
 * fields, "12, 12", fail.
 */
#include "platform/net/HttpResponse.hpp"

#include <charconv>

namespace platform::net {

std::int64_t HttpResponse::expectedContentLength() const {
    auto text = value("Content-Length");
    if (!text || text->empty()) return -1;
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc{} || end != text->data() + text->size() || length < 0) return -1;
    return length;
}

} // namespace platform::net
