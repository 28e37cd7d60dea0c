#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace norvox {

// Marks named intervals of diarization work (subsystem "com.norvox.diarization", points of
// interest) for a tracing tool given as a hook; without a hook it marks nothing. The diarizers
// are handed one by their owner and keep no other tracing state.
// Thread safety: a value type; the hook is called on the thread that opens or closes an
// interval, so a hook shared by several diarizers must be safe to call from any thread.
class Signposter {
public:
    enum class Edge { begin, end };
    // Called with the interval's name when it opens and when it closes.
    using Hook = std::function<void(std::string_view name, Edge edge)>;

    // An open interval; it closes when it goes out of scope.
    class Interval {
    public:
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;
        ~Interval() {
            if (hook_ && *hook_) (*hook_)(name_, Edge::end);
        }

    private:
        friend class Signposter;
        Interval(const Hook* hook, std::string_view name) : hook_(hook), name_(name) {
            if (hook_ && *hook_) (*hook_)(name_, Edge::begin);
        }

        const Hook* hook_;
        std::string_view name_;
    };

    Signposter() = default;
    explicit Signposter(Hook hook) : hook_(std::move(hook)) {}

    // Opens an interval; the name (a literal) and this signposter must outlive it.
    [[nodiscard]] Interval beginInterval(std::string_view name) const { return Interval(&hook_, name); }

private:
    Hook hook_;
};

} // namespace norvox
