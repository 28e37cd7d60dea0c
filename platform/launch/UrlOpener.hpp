#pragma once

#include <string>

namespace platform::launch {

// Opens an address (a web page, a local folder or file) in the user's default application.
// The address reaches the opener as one argument, never through a shell. Safe from any thread.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // True when the opener was started; false when the address was refused or nothing could
    // be started. Whether the application then shows it is not reported.
    virtual bool open(const std::string& url) = 0;
};

} // namespace platform::launch
