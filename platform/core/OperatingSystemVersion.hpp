#pragma once

namespace platform {

// The version of the system the runtime behaves as. Model runtimes choose defaults and refuse
// paths by it, so it is the generation their behaviour was written against, 15.0.0, rather than
// the Linux kernel's version; tests put another in force with a ScopedOverride.
// Thread safety: current() may be called from any thread; overrides nest (ending in reverse order) and are meant to be
// set up and torn down by one test thread while no other thread is reading.
struct OperatingSystemVersion {
    int majorVersion = 15; // e.g. 26 of 26.4.1
    int minorVersion = 0;  // e.g. 4 of 26.4.1
    int patchVersion = 0;  // e.g. 1 of 26.4.1

    // The version in force: the innermost live override, else 15.0.0.
    static OperatingSystemVersion current();

    // Puts a version in force for its lifetime, restoring the previous one when it ends.
    class ScopedOverride {
    public:
        explicit ScopedOverride(OperatingSystemVersion version);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;
    };

    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

} // namespace platform
