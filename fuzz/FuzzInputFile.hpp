#pragma once

#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>

namespace fuzz {

// One fuzz input written to a file of its own under the temporary folder, for readers that take
// a path; removed again when the object goes. `name` is the file's name (its extension may
// choose the reader), inside a folder made once per process.
class FuzzInputFile {
public:
    FuzzInputFile(const std::uint8_t* data, std::size_t size, const std::string& name) : path_(folder() / name) {
        platform::files::writeAtomically(path_, std::span(reinterpret_cast<const std::byte*>(data), size));
    }
    ~FuzzInputFile() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    FuzzInputFile(const FuzzInputFile&) = delete;
    FuzzInputFile& operator=(const FuzzInputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    static const std::filesystem::path& folder() {
        static const auto made = [] {
            auto path =
                platform::paths::temporaryDirectory() / ("parlix-fuzz-" + std::to_string(std::random_device()()));
            std::filesystem::create_directories(path);
            return path;
        }();
        return made;
    }

private:
    std::filesystem::path path_;
};

} // namespace fuzz
