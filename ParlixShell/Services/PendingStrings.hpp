#pragma once

#include "ParlixShell/Services/StringTable.hpp"

namespace parlix {

// The second built-in string table: keys the main table lacks, each with a Russian and an
// English text only. Built on first use, then immutable; safe from any thread.
class PendingStrings {
public:
    PendingStrings() = delete;
    static const StringTable& table();
};

} // namespace parlix
