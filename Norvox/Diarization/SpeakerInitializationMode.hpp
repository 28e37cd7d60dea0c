#pragma once

namespace norvox {

// How the speaker database treats a known speaker whose identifier it already holds
// (SpeakerManager::initializeKnownSpeakers): reset the database first (then as overwrite), merge
// into the stored record, overwrite it, or skip the newcomer. New identifiers are inserted in
// every mode.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

} // namespace norvox
