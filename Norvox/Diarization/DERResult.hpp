#pragma once

#include <map>
#include <string>

namespace norvox {

// The score of a diarization hypothesis against a reference (DiarizationDER). A value type.
struct DERResult {
    double der = 0;            // (confusion + false alarm + miss) / reference speech; 0 without any
    double confusion = 0;      // seconds spoken by a hypothesis speaker not paired with the one speaking
    double falseAlarm = 0;     // seconds of hypothesis speakers beyond the reference speakers
    double miss = 0;           // seconds of reference speakers beyond the hypothesis speakers
    double totalRefSpeech = 0; // seconds of reference speech, overlapping speakers counted each
    std::map<std::string, std::string> mapping; // hypothesis label -> paired reference label
};

} // namespace norvox
