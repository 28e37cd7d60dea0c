#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvox {

// The one repair of the Chatterbox engines' small auxiliary files (tables, voice, tokenizer):
// when loading them fails, they are deleted, fetched again and loaded once more, except in
// offline mode of the hub (a warning, then the error) and after a cancellation (the error,
// unlogged).
// Stateless; safe from any thread.
struct AuxAssetRepair {
    AuxAssetRepair() = delete;

    // Runs `load`; on failure as above, removing `files` below `repoDir` from the hub's file
    // system (failures ignored) and
    // running `refetch` before the second `load`, whose error is thrown.
    static void run(const std::function<void()>& load, const std::filesystem::path& repoDir,
                    const std::vector<std::string>& files, const std::function<void()>& refetch,
                    const AppLogger& logger, const ModelHub& hub);
};

} // namespace norvox
