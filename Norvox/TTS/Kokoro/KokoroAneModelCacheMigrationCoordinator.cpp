/*
 * Replaces cached model bundles that lack flexible-shape metadata with freshly downloaded ones,
 * without losing the old ones if that fails. repairIfNeeded works like a transaction under the
 * repository lock: it settles what an earlier run left behind, renames the legacy bundles to
 * backups, downloads, checks the replacements and then deletes the backups. A failed download or
 * check goes through rollback, which puts the backups in place again. The backups on disk are the
 * sole record of an unfinished run, and recoverInterruptedMigration reads its state from them.
 */
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/RepositoryLock.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCompatibility.hpp"
#include "platform/core/Files.hpp"

namespace norvox {
namespace {

std::string commaSeparated(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

const ModelNames::NameSet& stageBundles() { return ModelNames::KokoroAne::requiredCoreMLModels(); }

// The backup sits beside its bundle in the same folder, so moving it aside or back is a rename and
// not a copy.
std::filesystem::path backupOf(const std::filesystem::path& repoDirectory, const std::string& name) {
    return repoDirectory / (name + std::string(KokoroAneModelCacheMigrationCoordinator::backupSuffix));
}

} // namespace

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator(const ModelHub& hub) : hub_(hub) {}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                                                             const std::filesystem::path& repoDirectory,
                                                             const ProgressHandler& progressHandler,
                                                             const platform::CancellationToken& token) const {
    if (!platform::files::exists(hub_.fileSystem(), repoDirectory))
        return; // nothing cached yet: the normal download fetches it
    // Held until the function returns, so recovery, renames, download, check and clean-up all
    // happen under one lock.
    const RepositoryLock hold(repoDirectory, token, hub_.fileSystem());
    // This must come before the search for legacy bundles: a restored backup is then found and
    // migrated like any other, and no leftover backup occupies the name a rename below needs.
    recoverInterruptedMigration(repoDirectory);
    const auto legacy = KokoroAneModelCompatibility::existingBundlesRequiringMigration(hub_.fileSystem(), repoDirectory,
                                                                                       stageBundles());
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                    commaSeparated(legacy));

    // Names are added after their rename succeeds. Rollback deletes the bundle under each name it
    // is given, so listing one that was not yet moved would delete the original with no backup to
    // restore.
    std::vector<std::string> moved;
    try {
        for (const auto& name : legacy) {
            hub_.fileSystem().rename(repoDirectory / name, backupOf(repoDirectory, name));
            moved.push_back(name);
        }
        ModelDownloadOptions options;
        options.progressHandler = progressHandler;
        options.cancellation = token;
        options.hub = &hub_;
        ModelHub::download(repo, modelsDirectory, options);
    } catch (...) {
        // This also covers cancellation. Rollback logs standard exceptions instead of throwing
        // them, so the first error is the one that reaches the caller.
        rollback(moved, repoDirectory);
        throw;
    }
    std::vector<std::string> stillLegacy;
    for (const auto& name : moved) {
        if (!KokoroAneModelCompatibility::hasFlexibleShapeInformation(hub_.fileSystem(), repoDirectory / name))
            stillLegacy.push_back(name);
    }
    // One bad replacement undoes them all: if three bundles were moved and one still lacks the
    // metadata, all three return to their old state.
    if (!stillLegacy.empty()) {
        rollback(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             commaSeparated(stillLegacy));
    }
    for (const auto& name : moved) {
        const auto backup = backupOf(repoDirectory, name);
        // The replacements have passed the check by now, so a backup that can't be deleted is just
        // logged; recovery in a later run tries again.
        try {
            platform::files::removeAll(hub_.fileSystem(), backup);
        } catch (const std::exception& error) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + error.what());
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(
    const std::filesystem::path& repoDirectory) const {
    for (const auto& name : stageBundles()) {
        const auto bundle = repoDirectory / name;
        const auto backup = backupOf(repoDirectory, name);
        if (!platform::files::exists(hub_.fileSystem(), backup)) continue;
        // A bundle with the metadata beside a backup means the replacement arrived and just the
        // clean-up is left. Otherwise the run stopped too early, for example after the rename and
        // before the download, and the backup is the copy to keep.
        if (KokoroAneModelCompatibility::hasFlexibleShapeInformation(hub_.fileSystem(), bundle)) {
            try {
                platform::files::removeAll(hub_.fileSystem(), backup);
            } catch (const std::exception& error) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                error.what());
            }
            continue;
        }
        // Whatever a partial download left is removed to free the name for the backup. Errors here
        // are not caught, so they end the repair before any further bundle is moved.
        platform::files::removeAll(hub_.fileSystem(), bundle);
        hub_.fileSystem().rename(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& names,
                                                       const std::filesystem::path& repoDirectory) const {
    // Undoes the renames in reverse order. Each name has its own try, so one that fails doesn't
    // keep the others from being restored.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        const auto bundle = repoDirectory / *name;
        const auto backup = backupOf(repoDirectory, *name);
        try {
            platform::files::removeAll(hub_.fileSystem(), bundle);
            if (platform::files::exists(hub_.fileSystem(), backup)) hub_.fileSystem().rename(backup, bundle);
        } catch (const std::exception& error) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + error.what());
        }
    }
}

} // namespace norvox
