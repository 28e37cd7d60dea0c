#pragma once

namespace parlix {

// Why a start, stop or toggle asked from outside the trigger (the program's command, from a
// desktop shortcut) did nothing.
enum class CommandRefusal {
    recording,    // a start while a recording is under way
    notRecording, // a stop while nothing is recorded
    opening,      // a toggle while the microphone opens
    recognising,  // any command while the last recording is being closed or recognised
};

} // namespace parlix
