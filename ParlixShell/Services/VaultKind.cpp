/*
 * Keeps each folder kind's settings key, standard folder name and title key in one table, searched
 * by kind or, in reverse, by settings key.
 */
#include "ParlixShell/Services/VaultKind.hpp"

#include <algorithm>

namespace parlix {
namespace {

struct KindInfo {
    VaultKind kind;
    std::string_view rawValue;
    std::string_view folderName;
    std::string_view titleKey;
};

constexpr KindInfo kinds[] = {
    {VaultKind::dictation, "dictation_dir", "Dictations", "archive.tab.history"},
    {VaultKind::tape, "tape_dir", "Voice Memos", "menu.tape"},
    {VaultKind::notes, "notes_dir", "Notes", "dock.capture"},
};

// Each VaultKind value needs a row in `kinds`, because the search result is dereferenced without a
// test for the end.
const KindInfo& info(VaultKind kind) {
    return *std::find_if(std::begin(kinds), std::end(kinds),
                         [kind](const KindInfo& entry) { return entry.kind == kind; });
}

} // namespace

std::string_view rawValue(VaultKind kind) { return info(kind).rawValue; }

// The match is exact: "tape_dir" gives tape, "Tape_dir" gives nullopt.
std::optional<VaultKind> vaultKindFromRawValue(std::string_view raw) {
    for (const auto& entry : kinds) {
        if (entry.rawValue == raw) return entry.kind;
    }
    return std::nullopt;
}

std::string_view standardFolderName(VaultKind kind) { return info(kind).folderName; }

std::string_view titleKey(VaultKind kind) { return info(kind).titleKey; }

} // namespace parlix
