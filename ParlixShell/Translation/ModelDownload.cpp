/*
 * Downloads a model package file by file into a staging folder and swaps it into place once every
 * file matches the manifest. start posts begin to a serial queue; begin checks what is already
 * there and calls next, which opens one staged file and requests the rest of it. The transfer's
 * events come back through Transfer onto the same queue, and onComplete moves on to next until
 * install runs. Partial files stay on disk after a pause or a broken transfer, so a later start
 * resumes them. States are reported on the main queue.
 */
#include "ParlixShell/Translation/ModelDownload.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/DataDelegate.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <algorithm>
#include <cstdint>

namespace parlix {

namespace net = platform::net;

namespace {

constexpr std::int64_t spaceMargin = 50'000'000; // bytes kept free beyond the package
constexpr int maximumRedirects = 10;

using platform::files::FileType;

// The item's own status (a link is not followed); none when it cannot be looked at.
std::optional<platform::files::FileStatus> statusOf(platform::files::FileSystem& files,
                                                    const std::filesystem::path& path) {
    try {
        return files.status(path, platform::files::FollowLinks::no);
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
}

// Renames an item, if there is one, to "<path>.previous-<UUID>"; gives the new path.
std::optional<std::filesystem::path> moveAside(platform::files::FileSystem& files, const std::filesystem::path& path) {
    // Taken without following a link, so a link is renamed itself and its target is left alone.
    if (!statusOf(files, path)) return std::nullopt;
    std::filesystem::path aside = path;
    aside += ".previous-" + platform::Uuid::random().string();
    files.rename(path, aside);
    return aside;
}

// Removes the copies of `path` moved aside earlier, all but `keep`. A copy that cannot be
// removed stays; it is only old data.
void removeOlderCopies(platform::files::FileSystem& files, const std::filesystem::path& path,
                       const std::filesystem::path& keep) {
    const auto prefix = path.filename().string() + ".previous-";
    try {
        for (const auto& entry : files.list(path.parent_path())) {
            if (!entry.filename().string().starts_with(prefix) || entry == keep) continue;
            // Caught per entry, so one stubborn copy does not keep the others from being removed.
            // The outer catch keeps a failed listing from turning a finished install into a
            // failure.
            try {
                platform::files::removeAll(files, entry);
            } catch (const platform::PlatformError&) {
            }
        }
    } catch (const platform::PlatformError&) {
    }
}

// The address a redirect points at: an absolute one, or a path on the answering origin.
std::optional<net::Url> redirectTarget(const net::Url& from, const std::string& location) {
    if (auto url = net::Url::parse(location); url && url->isAbsolute()) return url;
    // Only a path from the root is accepted: "b/c" has no leading slash, and "//host/b" would name
    // another host.
    if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
    // A host with a colon is an IPv6 literal and needs its brackets back before a port can follow.
    auto host = from.host().find(':') == std::string::npos ? from.host() : "[" + from.host() + "]";
    auto port = from.port() ? ":" + std::to_string(*from.port()) : std::string();
    return net::Url::parse(from.scheme() + "://" + host + port + location);
}

int percentOf(std::int64_t done, std::int64_t total) {
    if (total <= 0) return 0;
    // Integer arithmetic is used while done * 100 fits in 64 bits; larger counts go through
    // floating point instead of overflowing.
    if (done <= INT64_MAX / 100) return static_cast<int>(done * 100 / total);
    return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(total));
}

} // namespace

struct ModelDownload::Impl {
    Impl(ModelDownload& owner, Options o) : owner(owner), options(std::move(o)), session(configuration(options)) {}

    static net::SessionConfiguration configuration(const Options& options) {
        net::SessionConfiguration configuration;
        configuration.trustedCertificatesFile = options.trustedCertificates;
        configuration.maximumRedirects = 0; // each redirect is judged here before it is followed
        return configuration;
    }

    // A plain reference back; it stays valid because the owner holds this object.
    ModelDownload& owner;
    Options options;
    // Built from options, so it has to stay declared after them.
    net::Session session;
    std::function<void(const State&)> onChange; // main queue only

    // Everything below is touched only on `queue`.
    bool closing = false;
    // True from begin until the run is installed, failed or paused. While it is false, late
    // transfer events are dropped.
    bool active = false;
    std::optional<net::DataTask> task;
    std::unique_ptr<platform::files::File> staged; // the file being fetched, open while its transfer runs
    // Position in the manifest's file list; file() and stagedPath() need it to be below the number
    // of files.
    std::size_t index = 0;
    // Bytes the staged file holds, and so the position the next data belongs to. It must change
    // together with the file.
    std::int64_t offset = 0;
    // The last percentage reported; -1 lets 0 percent be reported too.
    int lastPercent = -1;
    int redirects = 0;

    // Declared last, so that it is drained and joined before anything it uses goes away.
    platform::dispatch::SerialQueue queue{"pro.tovrek.parlix.model-download"};

    platform::files::FileSystem& files() const { return options.fileSystem; }
    const DownloadModel& model() const { return owner.model_; }
    const DownloadModel::File& file() const { return model().files[index]; }
    std::filesystem::path stagedPath() const { return owner.staging_ / file().name; }
    // A cancelled or replaced task can still deliver events. Comparing identifiers keeps them from
    // touching the file of the task that followed it.
    bool isCurrent(std::uint64_t taskId) const { return active && task && task->taskIdentifier() == taskId; }

    // The state is copied into the post. The handler is looked up only when the post runs, so one
    // set in the meantime gets it, and nothing happens once the downloader is gone.
    void emit(const State& state) {
        auto& main = options.mainQueue ? *options.mainQueue : platform::dispatch::mainQueue();
        main.post([weak = owner.weak_from_this(), state] {
            if (auto self = weak.lock())
                if (self->impl_->onChange) self->impl_->onChange(state);
        });
    }

    // A close error loses nothing: the file is verified before use.
    void closeFile() { staged.reset(); }

    // Ends the transfer but leaves the staged file on disk, which is what lets a later start
    // resume it.
    void stopTransfer() {
        if (task) task->cancel();
        task.reset();
        closeFile();
    }

    // Ends the run from any step on the queue. It clears active before cancelling, so whatever the
    // cancelled task still reports is ignored.
    void fail(const std::exception_ptr& error) {
        active = false;
        stopTransfer();
        emit(State::failed(platform::describe(error)));
    }

    void begin();
    void next();
    void install();
    void request(const net::Url& url);
    net::ResponseDisposition onResponse(std::uint64_t taskId, const net::HttpResponse& response);
    void onData(std::uint64_t taskId, std::span<const std::byte> data);
    void onComplete(std::uint64_t taskId, const std::exception_ptr& error);
    bool redirectAllowed(const net::Url& target) const;
};

// Hands the transfer's events to the downloader's queue; harmless once the downloader is gone.
class ModelDownload::Transfer final : public net::DataDelegate {
public:
    explicit Transfer(std::weak_ptr<ModelDownload> owner) : owner_(std::move(owner)) {}

    // Runs synchronously because the session needs the answer as the return value. Without a
    // downloader the answer stays cancel.
    net::ResponseDisposition didReceiveResponse(net::DataTask& task, const net::HttpResponse& response) override {
        auto disposition = net::ResponseDisposition::cancel;
        if (auto self = owner_.lock())
            self->impl_->queue.sync([&] { disposition = self->impl_->onResponse(task.taskIdentifier(), response); });
        return disposition;
    }
    // Waiting for the queue means the bytes are written before the call returns, so the span need
    // not be copied.
    void didReceiveData(net::DataTask& task, std::span<const std::byte> data) override {
        if (auto self = owner_.lock())
            self->impl_->queue.sync([&] { self->impl_->onData(task.taskIdentifier(), data); });
    }
    void didComplete(net::DataTask& task, std::exception_ptr error) override {
        if (auto self = owner_.lock())
            self->impl_->queue.sync([&] { self->impl_->onComplete(task.taskIdentifier(), error); });
    }

private:
    std::weak_ptr<ModelDownload> owner_;
};

void ModelDownload::Impl::begin() {
    // A second start during a run does nothing, so one run at a time owns the staged file.
    if (closing || active) return;
    active = true;
    emit(State::checking());
    try {
        // Comes before any path is built, since the file names and the version go into paths
        // below.
        model().validate(options.allowLoopback);
        platform::files::createDirectories(files(), owner.destination_.parent_path());
        bool complete = true;
        for (const auto& entry : model().files)
            if (!DownloadModel::verify(owner.destination_ / entry.name, entry, files())) {
                complete = false;
                break;
            }
        // All files are in place already, so no request is made. If validateModel throws, the run
        // ends as failed instead of installed.
        if (complete) {
            if (options.validateModel) options.validateModel(owner.destination_);
            active = false;
            emit(State::installed());
            return;
        }
        platform::files::createDirectories(files(), owner.staging_);
        std::int64_t stagedBytes = 0;
        for (const auto& entry : model().files) {
            auto status = statusOf(files(), owner.staging_ / entry.name);
            if (status && status->type == FileType::regular) {
                // Each staged file counts for no more than its entry promises: 250 bytes found for
                // an entry of 100 save only 100.
                stagedBytes += static_cast<std::int64_t>(
                    std::min<std::uint64_t>(status->size, static_cast<std::uint64_t>(entry.bytes)));
            }
        }
        const auto available =
            options.availableBytes
                ? options.availableBytes(owner.staging_)
                : static_cast<std::int64_t>(std::min<std::uint64_t>(files().availableSpace(owner.staging_), INT64_MAX));
        const auto needed = model().totalBytes() - stagedBytes;
        // Written as a subtraction because adding the margin could overflow when totalBytes has
        // saturated. With 200,000,000 bytes needed, 250,000,000 free is just enough.
        if (available < needed || available - needed < spaceMargin) throw Failure::diskSpace();
        index = 0;
        lastPercent = -1;
        next();
    } catch (...) {
        fail(std::current_exception());
    }
}

// Looks for the first file from index on that is not yet staged correctly and starts its transfer,
// then returns; onComplete calls it again for the next one. Once no file is left, it installs.
// Errors are thrown to the caller, which passes them to fail.
void ModelDownload::Impl::next() {
    if (!active) return;
    for (; index < model().files.size(); ++index) {
        const auto path = stagedPath();
        if (DownloadModel::verify(path, file(), files())) continue;
        auto status = statusOf(files(), path);
        if (status && status->type == FileType::symlink) {
            // Moving the link away also frees the name, as the open below refuses to follow one.
            moveAside(files(), path); // never followed, and not ours to delete
        } else if (status && status->type == FileType::regular &&
                   status->size >= static_cast<std::uint64_t>(file().bytes)) {
            // Complete in size yet wrong: a bad download, worth nothing to anyone.
            files().remove(path);
        }
        // After the removal above, a regular file left here is shorter than its entry, so the
        // range requested is never empty. Append mode makes writes land at the end, also after a
        // truncation to zero.
        staged = files().open(
            path, {.access = platform::files::Access::write, .create = true, .append = true, .noFollow = true});
        offset = static_cast<std::int64_t>(std::min<std::uint64_t>(staged->status().size, INT64_MAX));
        std::string address = model().baseURL;
        if (!address.ends_with("/")) address += "/";
        auto url = net::Url::parse(address + net::percentEncodePath(file().name));
        if (!url) throw Failure::invalidManifest();
        redirects = 0;
        request(*url);
        return;
    }
    install();
}

// Checks the staged files once more as a set, since some may have been staged in an earlier run.
// Nothing at the destination is touched until these checks and validateModel have passed.
void ModelDownload::Impl::install() {
    for (const auto& entry : model().files)
        if (!DownloadModel::verify(owner.staging_ / entry.name, entry, files())) throw Failure::integrity(entry.name);
    if (options.validateModel) options.validateModel(owner.staging_);
    // The old folder has to give up its name before the staged one can take it. Older copies are
    // removed only after that second rename has succeeded.
    auto previous = moveAside(files(), owner.destination_);
    files().rename(owner.staging_, owner.destination_);
    // Each replaced kit is kept only until the next one replaces it, so reinstalls cannot fill the disk.
    if (previous) removeOlderCopies(files(), owner.destination_, *previous);
    active = false;
    emit(State::installed());
}

void ModelDownload::Impl::request(const net::Url& url) {
    net::Request request(url);
    request.timeoutInterval = options.requestTimeout;
    // Offsets, sizes and digests count the bytes of the file itself, so a compressed body would
    // match none of them.
    request.setValue("identity", "Accept-Encoding");
    // With 400 bytes staged this asks for "bytes=400-". A redirect comes through here too and so
    // keeps the range.
    if (offset > 0) request.setValue("bytes=" + std::to_string(offset) + "-", "Range");
    task = session.dataTask(std::move(request), std::make_shared<Transfer>(owner.weak_from_this()));
    task->resume();
}

bool ModelDownload::Impl::redirectAllowed(const net::Url& target) const {
    // Holds even when the base address is a loopback host on plain http.
    if (target.scheme() != "https") return false;
    auto base = net::Url::parse(model().baseURL);
    if (base && target.host() == base->host()) return true;
    for (const auto& entry : model().redirectHosts.value_or(std::vector<std::string>{})) {
        // The suffix includes its dot: ".x" admits "a.x" but not "x" itself.
        if (entry.starts_with(".") ? target.host().ends_with(entry) : target.host() == entry) return true;
    }
    return false;
}

net::ResponseDisposition ModelDownload::Impl::onResponse(std::uint64_t taskId, const net::HttpResponse& response) {
    using net::ResponseDisposition;
    if (!isCurrent(taskId)) return ResponseDisposition::cancel;
    const int status = response.statusCode();
    try {
        if (status >= 300 && status < 400) {
            auto location = response.value("Location");
            auto target = location ? redirectTarget(response.url(), *location) : std::nullopt;
            // The tenth redirect for a file is still followed; the eleventh fails the run. The
            // count starts again with each file.
            if (target && redirectAllowed(*target) && redirects < maximumRedirects) {
                ++redirects;
                task->cancel();
                request(*target); // the new task is current; the old one's end is ignored
                return ResponseDisposition::cancel;
            }
            throw Failure::invalidResponse();
        }
        const auto size = file().bytes;
        if (status == 200) {
            if (offset > 0) { // the server ignored the range: start the file over
                // File and offset are reset together; otherwise the full body would be appended to
                // the old part.
                staged->truncate(0);
                offset = 0;
            }
            const auto length = response.expectedContentLength();
            // A length of -1 passes here; onData still stops a body that is too long, and
            // onComplete finds one that is too short.
            if (length != -1 && length != size) throw Failure::invalidResponse();
            return ResponseDisposition::allow;
        }
        // The part must start exactly where the staged file ends and run to the last byte: with
        // 400 of 1000 bytes staged, "bytes 400-999/1000". Any other range would leave a gap or an
        // overlap.
        const auto expected =
            "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
        if (status == 206 && response.value("Content-Range") == expected) return ResponseDisposition::allow;
        throw Failure::invalidResponse();
    } catch (...) {
        fail(std::current_exception());
        return ResponseDisposition::cancel;
    }
}

void ModelDownload::Impl::onData(std::uint64_t taskId, std::span<const std::byte> data) {
    if (!isCurrent(taskId)) return;
    try {
        const auto length = static_cast<std::int64_t>(data.size());
        // Tested before writing, so the staged file never grows past its entry: at offset 900 of
        // 1000, a chunk of 150 is refused whole.
        if (length > file().bytes - offset) throw Failure::invalidResponse();
        staged->write(data);
        offset += length;
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    // Files before index count in full. With files of 300 and 700 bytes, the second at offset 350,
    // the result is 650 of 1000, or 65 percent.
    std::int64_t before = 0;
    for (std::size_t i = 0; i < index; ++i)
        before += model().files[i].bytes;
    const int percent = percentOf(before + offset, model().totalBytes());
    // Compared for difference, not growth, because a file started over can lower the figure.
    // Unchanged values are not posted, which spares the main queue an event per chunk.
    if (percent != lastPercent) {
        lastPercent = percent;
        emit(State::downloading(percent));
    }
}

void ModelDownload::Impl::onComplete(std::uint64_t taskId, const std::exception_ptr& error) {
    if (!isCurrent(taskId)) return;
    // The file is closed before it is verified, and next can then open another one in its place.
    task.reset();
    closeFile();
    if (error) {
        // The part received so far is kept here, unlike after a failed check below.
        fail(error);
        return;
    }
    try {
        if (DownloadModel::verify(stagedPath(), file(), files())) {
            ++index;
            next();
            return;
        }
        // A short or wrong download: it goes, and a retry fetches the file from its start.
        try {
            files().remove(stagedPath());
        } catch (const platform::PlatformError&) {
        }
        throw Failure::integrity(file().name);
    } catch (...) {
        fail(std::current_exception());
    }
}

// Staging sits beside the destination, so install only renames within one parent folder. The
// version in its name keeps partial files of different packages apart. staging_ reads the other
// two members, so they must be initialised first.
ModelDownload::ModelDownload(DownloadModel model, std::filesystem::path destination, Options options)
    : model_(std::move(model)), destination_(std::move(destination)),
      staging_(destination_.parent_path() / (".download-" + model_.version)),
      impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// The downloader has to be owned by a shared_ptr, since emit and request take weak references to
// it.
std::shared_ptr<ModelDownload> ModelDownload::make(DownloadModel model, std::filesystem::path destination,
                                                   Options options) {
    return std::shared_ptr<ModelDownload>(
        new ModelDownload(std::move(model), std::move(destination), std::move(options)));
}

ModelDownload::~ModelDownload() {
    // Waits for the blocks posted earlier, which hold a plain pointer to impl_, and then stops the
    // transfer before members are destroyed.
    impl_->queue.sync([this] {
        impl_->closing = true;
        impl_->active = false;
        impl_->stopTransfer();
    });
}

void ModelDownload::start() {
    impl_->queue.post([impl = impl_.get()] { impl->begin(); });
}

void ModelDownload::cancel() {
    // Does nothing when no run is active, so a late cancel cannot report paused after installed or
    // failed.
    impl_->queue.post([impl = impl_.get()] {
        if (!impl->active) return;
        impl->active = false;
        impl->stopTransfer();
        impl->emit(State::paused());
    });
}

// Takes no lock: emit reads the handler on the main queue, so it must be set there as well.
void ModelDownload::setOnChange(std::function<void(const State&)> onChange) { impl_->onChange = std::move(onChange); }

std::int64_t ModelDownload::volumeAvailableBytes(const std::filesystem::path& folder) {
    const auto bytes = platform::files::FileSystem::standard().availableSpace(folder);
    // Capped so that a huge unsigned count does not turn negative.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
}

} // namespace parlix
