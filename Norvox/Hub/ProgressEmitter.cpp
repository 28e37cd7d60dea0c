/*
 * Passes progress from a working thread to readers through a queue per session. The emitter's lock
 * is taken before the stream's, while next() takes only the stream's, so a waiting reader does not
 * block reports.
 */
#include "Norvox/Hub/ProgressEmitter.hpp"

#include <algorithm>

namespace norvox {

std::optional<double> ProgressEmitter::Stream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !values_.empty() || finished_; });
    // Buffered values go out before the end or the error: after 0.0, 0.5 and a failure, next()
    // gives both values, then throws on each further call.
    if (!values_.empty()) {
        double value = values_.front();
        values_.pop_front();
        return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void ProgressEmitter::Stream::yield(double value) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    values_.push_back(value);
    changed_.notify_all();
}

void ProgressEmitter::Stream::finish(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
}

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    return stream_ ? stream_ : startSessionLocked();
}

// The caller must already hold mutex_, which is not recursive.
std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::startSessionLocked() {
    if (stream_) return stream_;
    stream_ = std::make_shared<Stream>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    stream_->yield(progress <= 0 ? 0.0 : std::min(progress, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (stream_) {
        // Must precede finish, after which yield drops values.
        stream_->yield(1.0);
        stream_->finish();
    }
    // Readers share ownership, so they can still drain the old stream while the next session gets
    // a new one.
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->finish(std::move(error));
    stream_.reset();
    isActive_ = false;
}

} // namespace norvox
