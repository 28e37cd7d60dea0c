// GLib and GDBus synchronise their worker threads with atomics the thread sanitizer cannot see
// in the uninstrumented libraries, so it reports their internal hand-offs as races. Our own
// threads (the launcher's reader and waiter, the tests' players) are still checked. OpenBLAS,
// used by the whisper runtime that one transcriber test runs, hands matrix blocks to its
// workers the same way.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libopenblas.so\n";
}
