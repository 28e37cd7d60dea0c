#pragma once

namespace platform::coreml {

// Whether per-stream states of stateful models may be used in this process. The platform this
// layer stands in for offers them only from one system release on, and engines keep a
// stateless path for older systems; here the capability is on unless turned off, so tests can
// run that stateless path. Process-wide; safe from any thread.
class MLStateAvailability {
public:
    static bool isAvailable();

    // Sets the capability until destroyed, then restores the previous value; overrides nest.
    class ScopedOverride {
    public:
        explicit ScopedOverride(bool available);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        bool previous_;
    };
};

} // namespace platform::coreml
