#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"

namespace norvox::KokoroAneResourceDownloader {

// The logging handle of the downloader's source files.
inline const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

} // namespace norvox::KokoroAneResourceDownloader
