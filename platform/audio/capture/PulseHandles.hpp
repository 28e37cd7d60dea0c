#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

// Owning holders for the PulseAudio objects the backend creates: each frees (or drops the one
// reference to) its object when destroyed. Internal to the PulseAudio backend; the rules of
// the loop's lock apply as to the raw objects.
namespace platform::audio::capture {

struct PulseMainLoopFree {
    void operator()(pa_threaded_mainloop* loop) const noexcept { pa_threaded_mainloop_free(loop); }
};
struct PulseContextUnref {
    void operator()(pa_context* context) const noexcept { pa_context_unref(context); }
};
struct PulseStreamUnref {
    void operator()(pa_stream* stream) const noexcept { pa_stream_unref(stream); }
};
struct PulseOperationUnref {
    void operator()(pa_operation* operation) const noexcept { pa_operation_unref(operation); }
};

using PulseMainLoop = std::unique_ptr<pa_threaded_mainloop, PulseMainLoopFree>;
using PulseContext = std::unique_ptr<pa_context, PulseContextUnref>;
using PulseStream = std::unique_ptr<pa_stream, PulseStreamUnref>;
using PulseOperation = std::unique_ptr<pa_operation, PulseOperationUnref>;

} // namespace platform::audio::capture
