// Linked into every test executable of a thread-sanitizer build (see parlix_test).
//
// An exception held by std::exception_ptr (for instance in a std::promise that a transfer thread
// fails) is freed by whichever thread drops the last reference. The reference count is kept with
// atomic operations inside the C++ runtime library, which is not built with the sanitizer, so it
// cannot see that the count orders the free after the other thread's last read of the exception
// and reports a race that is not there.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
