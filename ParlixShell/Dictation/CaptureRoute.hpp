#pragma once

namespace parlix {

// Where captured audio goes. Every capture is a dictation.
enum class CaptureRoute { dictation };

} // namespace parlix
