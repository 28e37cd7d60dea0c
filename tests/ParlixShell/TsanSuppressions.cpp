// GLib and GDBus synchronise their worker threads with atomics the thread sanitizer cannot see
// in the uninstrumented libraries, so it reports their internal hand-offs as races. Our own
// threads (the launcher's reader and waiter, the tests' players) are still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
