#pragma once

#include "platform/net/HttpHeaders.hpp"
#include "platform/net/Url.hpp"

#include <string>

namespace platform::net {

// One HTTP request: address, method, header fields and time-out. A value type.
struct Request {
    explicit Request(Url address) : url(std::move(address)) {}

    Url url;
    std::string httpMethod = "GET";
    HttpHeaders headers;
    // Seconds the transfer may go without receiving anything before it fails with a time-out;
    // an idle limit, not a limit on the whole transfer.
    double timeoutInterval = 60.0;

    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

} // namespace platform::net
