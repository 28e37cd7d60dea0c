#include "Norvox/Hub/StreamingDownloadDelegate.hpp"

#include "Norvox/Hub/AsciiLowercase.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <atomic>
#include <charconv>
#include <cmath>

namespace norvox {
namespace {

std::atomic<platform::dispatch::Queue*> watchdogOverride{nullptr};

// The last "/"-separated piece of Content-Range as a number ("bytes 0-99/200" gives 200).
std::optional<std::int64_t> contentRangeTotal(const platform::net::HttpResponse& response) {
    auto field = response.value("Content-Range");
    if (!field) return std::nullopt;
    std::string_view text = *field;
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto piece = text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
    std::int64_t total = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), total);
    if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return total;
}

// The first byte position of a "bytes <first>-<last>/<total>" Content-Range; none when the field
// is missing or has another form.
std::optional<std::int64_t> contentRangeStart(const platform::net::HttpResponse& response) {
    auto field = response.value("Content-Range");
    if (!field) return std::nullopt;
    std::string_view text = *field;
    constexpr std::string_view unit = "bytes ";
    if (text.size() < unit.size() || asciiLowercased(std::string(text.substr(0, unit.size()))) != unit) {
        return std::nullopt;
    }
    text.remove_prefix(unit.size());
    while (text.starts_with(' '))
        text.remove_prefix(1);
    std::int64_t start = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (error != std::errc{} || end == text.data() || end == text.data() + text.size() || *end != '-') {
        return std::nullopt;
    }
    return start;
}

// The validator of the answer that can stand for `sent`, the If-Range value: the ETag for an
// entity tag, Last-Modified for a date.
std::optional<std::string> answeredValidator(const platform::net::HttpResponse& response, const std::string& sent) {
    return response.value(sent.starts_with('"') ? "ETag" : "Last-Modified");
}

// Why a partial answer cannot continue the partial file: it starts elsewhere than asked,
// belongs to a file of another size than listed, or does not carry the validator that If-Range
// sent (a server that ignores If-Range answers the range of whatever version it has now).
// Nothing when it fits.
std::optional<std::string> resumeMismatch(const platform::net::HttpResponse& response, std::int64_t resumeOffset,
                                          std::int64_t expectedSize, const std::optional<std::string>& ifRange) {
    const auto start = contentRangeStart(response);
    if (!start) {
        return "partial answer without a usable Content-Range (asked from byte " + std::to_string(resumeOffset) + ")";
    }
    if (*start != resumeOffset) {
        return "partial answer starts at byte " + std::to_string(*start) + ", asked from byte " +
               std::to_string(resumeOffset);
    }
    const auto total = contentRangeTotal(response);
    if (expectedSize >= 1 && total && *total != expectedSize) {
        return "partial answer is of a " + std::to_string(*total) + "-byte file, listed " +
               std::to_string(expectedSize) + " bytes";
    }
    if (ifRange) {
        // Compared strongly, as If-Range asks: byte for byte, and never a weak tag.
        const auto answered = answeredValidator(response, *ifRange);
        if (!answered || answered->starts_with("W/") || *answered != *ifRange) {
            return "partial answer is of another version than the partial file (If-Range " + *ifRange + ", answered " +
                   answered.value_or("without a validator") + ")";
        }
    }
    return std::nullopt;
}

// Opens the partial file for appending; emptied first unless the answer resumes it. A file
// that holds no bytes is left alone: truncating a file just created makes some file systems
// (ext4) flush all of it when it is closed.
std::unique_ptr<platform::files::File> openPartialFile(platform::files::FileSystem& files,
                                                       const std::filesystem::path& destination, bool resumed) {
    auto file = files.open(destination, {.access = platform::files::Access::write, .create = true, .append = true});
    if (!resumed && file->status().size > 0) file->truncate(0);
    return file;
}

std::string wholeSecondsOrZero(double window) {
    return std::isfinite(window) ? std::to_string(static_cast<long long>(std::trunc(window))) : "0";
}

} // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(platform::files::FileSystem& files,
                                                     std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::int64_t expectedSize, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow,
                                                     OnProgress onProgress, OnResponse onResponse)
    : files_(files), destination_(std::move(destination)), resumeOffset_(resumeOffset), expectedSize_(expectedSize),
      path_(std::move(path)),
      minStallBytes_(minStallBytes), stallWindow_(stallWindow), onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() = default;

platform::dispatch::Queue& StreamingDownloadDelegate::watchdogQueue() {
    if (auto* queue = watchdogOverride.load()) return *queue;
    static platform::dispatch::SerialQueue& queue = []() -> platform::dispatch::SerialQueue& {
        // The queue's thread reads the system clock until the queue is destroyed at exit, so
        // the clock must be made first (and so outlive it).
        platform::dispatch::Clock::system();
        static platform::dispatch::SerialQueue instance("com.norvox.download.stall-watchdog");
        return instance;
    }();
    return queue;
}

StreamingDownloadDelegate::WatchdogQueueOverride::WatchdogQueueOverride(platform::dispatch::Queue& queue)
    : previous_(watchdogOverride.load()) {
    watchdogOverride.store(&queue);
}

StreamingDownloadDelegate::WatchdogQueueOverride::~WatchdogQueueOverride() { watchdogOverride.store(previous_); }

void StreamingDownloadDelegate::attach(Completion completion, platform::net::DataTask task) {
    {
        std::unique_lock lock(mutex_);
        if (state_.cancelled) {
            state_.finished = true;
            lock.unlock();
            task.cancel();
            completion.set_exception(std::make_exception_ptr(platform::CancellationError()));
            return;
        }
        state_.completion = std::move(completion);
        state_.task = task;
    }
    if (minStallBytes_ < 1 || stallWindow_ <= 0) return;
    std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
    auto timer = std::make_unique<platform::dispatch::RepeatingTimer>(watchdogQueue(), stallWindow_, [weak] {
        if (auto delegate = weak.lock()) delegate->checkStall();
    });
    std::lock_guard lock(mutex_);
    if (state_.finished) {
        timer->cancel();
    } else {
        state_.watchdog = std::move(timer);
    }
}

void StreamingDownloadDelegate::checkStall() {
    std::optional<platform::net::DataTask> task;
    {
        std::lock_guard lock(mutex_);
        if (state_.finished || state_.stalled || !state_.task) return;
        auto delta = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (delta >= minStallBytes_) return;
        state_.stalled = true;
        task = state_.task;
    }
    FileDownloader::logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) +
                                     " bytes in " + wholeSecondsOrZero(stallWindow_) + "s); cancelling for retry.");
    task->cancel();
}

void StreamingDownloadDelegate::cancelAwaiting() {
    std::optional<platform::net::DataTask> task;
    {
        std::lock_guard lock(mutex_);
        state_.cancelled = true;
        task = state_.task;
    }
    if (task) task->cancel();
}

platform::net::ResponseDisposition
StreamingDownloadDelegate::didReceiveResponse(platform::net::DataTask& task,
                                              const platform::net::HttpResponse& response) {
    {
        std::lock_guard lock(mutex_);
        state_.response = response;
    }
    int status = response.statusCode();
    if (status < 200 || status > 299) {
        if (onResponse_) onResponse_(response);
        return platform::net::ResponseDisposition::allow;
    }

    // The partial file is emptied before onResponse stores the answer's validator, so that a
    // crash between the two never leaves old bytes under a new validator (which a later
    // resume would splice onto the new file).
    bool resumed = status == 206;
    if (resumed) {
        // Appending a range from another offset, or of another file, would splice the partial
        // file: the attempt fails, and the downloader starts over from zero.
        if (auto mismatch =
                resumeMismatch(response, resumeOffset_, expectedSize_, task.originalRequest().value("If-Range"))) {
            std::lock_guard lock(mutex_);
            state_.writeError = std::make_exception_ptr(DownloadError::invalidArtifact(path_, *mismatch));
            return platform::net::ResponseDisposition::cancel;
        }
    }
    std::int64_t base = resumed ? resumeOffset_ : 0;
    std::unique_ptr<platform::files::File> file;
    try {
        file = openPartialFile(files_, destination_, resumed);
    } catch (...) {
        std::lock_guard lock(mutex_);
        state_.writeError = std::current_exception();
        return platform::net::ResponseDisposition::cancel;
    }
    if (onResponse_) onResponse_(response);
    auto length = response.expectedContentLength();
    auto total = contentRangeTotal(response).value_or(length >= 0 ? base + length : -1);
    std::lock_guard lock(mutex_);
    state_.file = std::move(file);
    state_.bytesWritten = base;
    state_.expectedTotal = total;
    return platform::net::ResponseDisposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(platform::net::DataTask& task, std::span<const std::byte> data) {
    std::optional<std::pair<std::int64_t, std::int64_t>> progress;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        if (!state_.file || state_.writeError) return;
        try {
            // A body longer than the listed size is not the listed file: not a byte past the
            // size is written, and the transfer ends at once instead of filling the disk.
            const auto size = static_cast<std::int64_t>(data.size());
            if (expectedSize_ >= 1 && size > expectedSize_ - state_.bytesWritten) {
                throw DownloadError::invalidArtifact(path_, "body runs past the listed size of " +
                                                                std::to_string(expectedSize_) + " bytes");
            }
            state_.file->write(data);
            state_.bytesWritten += size;
            progress.emplace(state_.bytesWritten, state_.expectedTotal);
        } catch (...) {
            state_.writeError = std::current_exception();
            state_.cancelled = true;
            failed = true;
        }
    }
    if (failed) {
        task.cancel();
    } else if (onProgress_) {
        onProgress_(progress->first, progress->second);
    }
}

void StreamingDownloadDelegate::didComplete(platform::net::DataTask&, std::exception_ptr error) {
    std::optional<Completion> completion;
    std::exception_ptr writeError;
    std::optional<platform::net::HttpResponse> response;
    bool stalled = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.watchdog) {
            state_.watchdog->cancel();
            state_.watchdog.reset();
        }
        if (state_.finished || !state_.completion) return;
        state_.finished = true;
        completion = std::move(state_.completion);
        state_.completion.reset();
        state_.task.reset();
        closeFileLocked();
        writeError = std::exchange(state_.writeError, nullptr);
        stalled = state_.stalled;
        response = state_.response;
    }
    if (stalled) {
        completion->set_exception(std::make_exception_ptr(DownloadError::stalled(path_, stallWindow_)));
    } else if (writeError) {
        completion->set_exception(std::move(writeError));
    } else if (error) {
        completion->set_exception(std::move(error));
    } else if (response) {
        completion->set_value(std::move(*response));
    } else {
        completion->set_exception(std::make_exception_ptr(DownloadError::invalidResponse()));
    }
}

void StreamingDownloadDelegate::closeFileLocked() {
    if (!state_.file) return;
    try {
        state_.file->close();
    } catch (const platform::PlatformError&) {
        // Changes nothing here: the finished file is checked for its size and content.
    }
    state_.file.reset();
}

} // namespace norvox
