#pragma once

#include <string>

namespace parlix {

// What the recognition engines tell the dictation while they prepare their models: hints for
// the user (progress, a failure, a missing file), and that a model has arrived, so the
// recordings kept as drafts while there was none can now be recognised.
//
// Main thread only.
class RecognizerReports {
public:
    virtual ~RecognizerReports() = default;

    virtual void engineHint(const std::string& text, double seconds) = 0;
    virtual void modelArrived() = 0;
};

} // namespace parlix
