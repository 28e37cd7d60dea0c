// OpenBLAS hands matrix blocks to its worker threads and waits for them with its own
// uninstrumented synchronisation, so the thread sanitizer reports the results the caller
// then reads as races. The runtime's own threading is still checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libopenblas.so\n"; }
