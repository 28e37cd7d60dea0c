#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Why an AudioStream could not be made. The cases have no texts of their own; what() is the
// generic description naming the type and the case number.
class AudioStreamError : public platform::LocalizedError {
public:
    enum class Case { bufferTooSmall = 0, invalidChunkSkip = 1, invalidChunkDuration = 2 };

    explicit AudioStreamError(Case errorCase)
        : LocalizedError("The operation couldn\u2019t be completed. (Norvox.AudioStreamError error " +
                         std::to_string(static_cast<int>(errorCase)) + ".)"),
          case_(errorCase) {}

    Case errorCase() const { return case_; }

private:
    Case case_;
};

} // namespace norvox
