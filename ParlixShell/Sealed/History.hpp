#pragma once

#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "ParlixShell/Sealed/HistoryRecord.hpp"
#include "platform/core/JsonFwd.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace parlix {

// The history: one sealed record per delivered dictation in the history store, read anew on
// every call (nothing is kept in memory). Every read but records() answers nothing while the
// owner lock is closed; appending and the legacy file work either way. None of the reads
// extends the lock's window.
//
// Thread safety: no lock of its own; callers use it from the main thread. Sealing and the
// master key are guarded by Secrets.
class History {
public:
    History() = delete;

    static const ArchiveStore& store() { return ArchiveStore::history(); }

    // Seals the record under its id; the id when stored, else nothing.
    static std::optional<platform::Uuid> append(const HistoryRecord& record);
    // The newest records by "at", at most `count`, from the max(count, 50) most recently
    // modified files.
    static std::vector<HistoryRecord> recent(std::size_t count);
    static std::optional<HistoryRecord> find(const platform::Uuid& id);
    // Every readable record, newest "at" first (equal times: oldest file first); no lock test.
    static std::vector<HistoryRecord> records();
    static std::vector<HistoryRecord> all();

    // The plain history file of an earlier version, when something exists at its path.
    static std::optional<std::filesystem::path> legacyFile();
    // The element count of its top-level JSON array; 0 for anything else.
    static std::size_t legacyCount();

    // The rows of the island's history sheet, as a JSON array of row objects.
    static platform::Json tree();
};

} // namespace parlix
