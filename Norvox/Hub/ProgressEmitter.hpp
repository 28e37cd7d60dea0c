#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace norvox {

// Hands out one stream of progress fractions (0.0 to 1.0) per session: a recognizer opens a
// session when work starts, reports into it, and finishes or fails it at the end. Its
// operations are serialised by one lock; readers consume the stream on their own threads.
class ProgressEmitter {
public:
    // One session's fractions with an unbounded buffer. next() waits for the next value and
    // gives none once the session finished, or throws the error it failed with. Thread-safe.
    class Stream {
    public:
        std::optional<double> next();
        void yield(double value);
        void finish(std::exception_ptr error = nullptr);

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<double> values_;
        bool finished_ = false;
        std::exception_ptr error_;
    };

    // The open session's stream, opening one (its first value 0.0) when none is open.
    std::shared_ptr<Stream> ensureSession();
    // Writes the value clamped to 0...1, only while a session is open.
    void report(double progress);
    // Writes 1.0 and ends the open session; nothing without one.
    void finishSession();
    // Ends the session with `error`, even when none is active.
    void failSession(std::exception_ptr error);

private:
    std::shared_ptr<Stream> startSessionLocked();

    std::mutex mutex_;
    std::shared_ptr<Stream> stream_;
    bool isActive_ = false;
};

} // namespace norvox
