// Compiled into every test executable (see parlix_test), and into the program that tests start;
// only a thread-sanitizer build keeps the suppressions, which its runtime asks for once at start.
//
// Races reported inside libraries that are not built with the sanitizer, whose own atomics it
// cannot see:
// - An exception held by std::exception_ptr (for instance in a std::promise that a transfer thread
//   fails) is freed by whichever thread drops the last reference. The reference count lives in the
//   C++ runtime library, so the sanitizer cannot see that it orders the free after the other
//   thread's last read of the exception.
// - GLib and GDBus hand work between their worker threads, and OpenBLAS hands matrix blocks to its
//   workers, the same way.
// - WebKit and JavaScriptCore hand their IPC messages and heap blocks between the main thread and
//   their own threads (the IPC receive queue, the vblank monitor, the website data store, ...)
//   through WTF's locks and queues, and Pango's fontconfig set-up thread hands fontconfig's data
//   to the main thread through GLib, whose futex-based locks the sanitizer cannot see either. In
//   every report read, the racing accesses, the raced memory and the other thread are all the
//   library's; our code is on those stacks only as the main thread's caller of GTK or WebKit.
// Our own threads (the launcher's reader and waiter, the tests' players) are still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n"
           "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libopenblas.so\n"
           "race:libwebkit2gtk-4.1.so\nrace:libjavascriptcoregtk-4.1.so\nrace:libfontconfig.so\n";
}
#endif
