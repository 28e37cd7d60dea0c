#pragma once

#include "platform/net/HttpHeaders.hpp"
#include "platform/net/Url.hpp"

#include <cstdint>

namespace platform::net {

// The status line and header fields of an HTTP response (the final one, after redirects).
// An immutable value.
class HttpResponse {
public:
    HttpResponse(Url url, int statusCode, HttpHeaders headers)
        : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

    // The address that answered, after any redirects.
    const Url& url() const { return url_; }
    int statusCode() const { return statusCode_; }
    const HttpHeaders& headers() const { return headers_; }
    std::optional<std::string> value(std::string_view field) const { return headers_.value(field); }
    // The "Content-Length" as a number, or -1 when absent or not a plain decimal number.
    std::int64_t expectedContentLength() const;

private:
    Url url_;
    int statusCode_;
    HttpHeaders headers_;
};

} // namespace platform::net
