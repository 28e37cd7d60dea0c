/*
 * Gives a failed load one second chance. The catch block is left normally only when a repair may
 * go ahead; the deletion, fetch and second load run after it, so an error of the fetch or of that
 * load goes straight to the caller.
 */
#include "Norvox/TTS/Chatterbox/AuxAssetRepair.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/PlatformError.hpp"

namespace norvox {

void AuxAssetRepair::run(const std::function<void()>& load, const std::filesystem::path& repoDir,
                         const std::vector<std::string>& files, const std::function<void()>& refetch,
                         const AppLogger& logger, const ModelHub& hub) {
    try {
        load();
        return;
    } catch (...) {
        const auto error = std::current_exception();
        // This is decided before anything is deleted, since offline the removed files could not be
        // fetched back.
        if (hub.isOffline()) {
            logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                           platform::describe(error));
            throw;
        }
        if (RetryPolicy::isCancellation(error)) throw;
        logger.warning("Aux assets failed to load (" + platform::describe(error) + "); re-fetching");
    }
    for (const auto& name : files) {
        try {
            hub.fileSystem().remove(repoDir / name);
        } catch (const platform::PlatformError&) {
            // Already gone, or it stays and the fetch below finds it; either way the load decides.
        }
    }
    refetch();
    load();
}

} // namespace norvox
