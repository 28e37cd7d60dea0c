/*
 * Supplies the shared PosixFileSystem, built on first use by thread-safe static initialisation.
 */
#include "platform/core/FileSystem.hpp"

#include "platform/core/PosixFileSystem.hpp"

namespace platform::files {

FileSystem& FileSystem::standard() {
    static PosixFileSystem instance;
    return instance;
}

} // namespace platform::files
