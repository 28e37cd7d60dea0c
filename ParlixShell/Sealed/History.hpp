#pragma once

#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "platform/core/JsonFwd.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace parlix {

class ArchiveGate;
class I18n;

// The history: one sealed record per delivered dictation in the history store, read anew on
// every call (nothing is kept in memory). Every read but records() answers nothing while the
// owner lock is closed; appending and the legacy file work either way. None of the reads
// extends the lock's window.
//
// Thread safety: no lock of its own; callers use it from the main thread. Sealing and the
// master key are guarded by Secrets.
class History {
public:
    struct Dependencies {
        ArchiveStore store;                  // the history store
        const ArchiveGate& gate;             // the owner lock the reads obey
        const I18n& i18n;                    // the sheet rows' texts
        std::filesystem::path supportFolder; // where an earlier version kept its plain history file
    };

    explicit History(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    const ArchiveStore& store() const { return deps_.store; }

    // Seals the record under its id; the id when stored, else nothing.
    std::optional<platform::Uuid> append(const HistoryRecord& record);
    // The newest records by "at", at most `count`, from the max(count, 50) most recently
    // modified files.
    std::vector<HistoryRecord> recent(std::size_t count) const;
    std::optional<HistoryRecord> find(const platform::Uuid& id) const;
    // Every readable record, newest "at" first (equal times: oldest file first); no lock test.
    std::vector<HistoryRecord> records() const;
    std::vector<HistoryRecord> all() const;

    // The plain history file of an earlier version, when something exists at its path.
    std::optional<std::filesystem::path> legacyFile() const;
    // The element count of its top-level JSON array; 0 for anything else.
    std::size_t legacyCount() const;

    // The rows of the island's history sheet, as a JSON array of row objects.
    platform::Json tree() const;

private:
    Dependencies deps_;
};

} // namespace parlix
