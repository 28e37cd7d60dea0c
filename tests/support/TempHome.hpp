#pragma once

#include "platform/core/Environment.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace testsupport {

// A fresh temporary folder used as HOME (and as the XDG data, cache and temp folders below
// it) for the lifetime of the object; removed with everything in it afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path dataHome() const { return root_ / ".local/share"; }
    std::filesystem::path cacheHome() const { return root_ / ".cache"; }
    std::filesystem::path tmp() const { return root_ / "tmp"; }

private:
    std::filesystem::path root_;
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> overrides_;
};

// A fresh temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

} // namespace testsupport
