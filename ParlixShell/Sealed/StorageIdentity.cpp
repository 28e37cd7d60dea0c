/*
 * Joins the per-user application support directory with a fixed folder name for stored data.
 */
#include "ParlixShell/Sealed/StorageIdentity.hpp"

#include "platform/core/Paths.hpp"

namespace parlix {

std::filesystem::path StorageIdentity::root() {
    return platform::paths::applicationSupportDirectory() / (std::string("pro.tovrek.parlix.") + "pro");
}

} // namespace parlix
