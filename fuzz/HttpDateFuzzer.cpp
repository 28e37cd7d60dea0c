// Fuzz target: HTTP dates and the header values read with them (Retry-After, the paging Link).
// A date that parses must format and parse back to itself.
#include "Norvox/Hub/HFClient.hpp"
#include "platform/net/HttpDate.hpp"
#include "platform/net/HttpResponse.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto date = platform::net::parseHttpDate(text)) {
        const auto again = platform::net::parseHttpDate(platform::net::formatHttpDate(*date));
        if (!again || *again != std::chrono::floor<std::chrono::seconds>(*date)) std::abort();
    }
    const platform::net::HttpResponse response(*platform::net::Url::parse("https://hub.example/x"), 429,
                                               {{"Retry-After", text}, {"Link", text}});
    (void)norvox::HFClient::retryAfter(response);
    (void)norvox::HFClient::nextPageURL(response);
    return 0;
}
