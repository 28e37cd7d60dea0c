#pragma once

#include "platform/launch/UrlOpener.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::launch {

// Opens addresses with the desktop's opener program (xdg-open), started by posix_spawn with
// the address as its only argument and reaped in the background. Only http, https and file
// addresses are passed on; other schemes, and text that the opener could read as an option,
// are refused. Safe from any thread.
class DesktopUrlOpener final : public UrlOpener {
public:
    // The opener program; looked up in PATH when it has no slash.
    explicit DesktopUrlOpener(std::filesystem::path program = "xdg-open") : program_(std::move(program)) {}

    bool open(const std::string& url) override;

    // The address is one the opener may be given.
    static bool isOpenable(std::string_view url);

private:
    std::filesystem::path program_;
};

} // namespace platform::launch
