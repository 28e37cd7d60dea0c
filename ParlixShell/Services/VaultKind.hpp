#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlix {

// The three user-visible folders: dictation recordings, voice memos ("tape") and notes.
enum class VaultKind { dictation, tape, notes };

inline constexpr std::array<VaultKind, 3> allVaultKinds = {VaultKind::dictation, VaultKind::tape, VaultKind::notes};

// The settings key that stores the kind's chosen folder: "dictation_dir", "tape_dir", "notes_dir".
std::string_view rawValue(VaultKind kind);
std::optional<VaultKind> vaultKindFromRawValue(std::string_view raw);

// The name of the kind's standard folder in the support folder ("Dictations", ...).
std::string_view standardFolderName(VaultKind kind);
// The interface string key of the kind's title.
std::string_view titleKey(VaultKind kind);

} // namespace parlix
