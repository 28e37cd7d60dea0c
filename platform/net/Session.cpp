/*
 * Runs HTTP requests through libcurl, with one worker thread per resumed task, and reports to a
 * delegate on that thread. Creating a task only records it; resume starts a worker whose Transfer
 * drives the handles, turns libcurl's header and body callbacks into one response and its data,
 * and ends with didComplete. The blocking data and download calls take the same path, with
 * delegates that gather the result and wake the waiting caller. A cancel sets a flag and wakes the
 * transfer's poll. Task states own the session's shared part, which refers back to them only
 * weakly.
 */
#include "platform/net/Session.hpp"

#include "platform/core/FileSystem.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/net/UrlError.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform::net {

// Shared by the task handles and the worker. The strong session reference keeps the shared part
// alive as long as the task, so a running transfer can outlive the Session object it came from.
struct DataTask::State {
    std::uint64_t identifier = 0;
    Request request;
    std::shared_ptr<DataDelegate> delegate;
    std::shared_ptr<Session::Impl> session;

    std::mutex mutex;
    bool resumed = false;   // guarded by mutex
    CURLM* multi = nullptr; // guarded by mutex; set while the transfer runs, to wake it
    // Atomic because the worker reads it between steps without taking the mutex; once true it
    // stays true.
    std::atomic<bool> cancelled{false};

    State(std::uint64_t id, Request r, std::shared_ptr<DataDelegate> d, std::shared_ptr<Session::Impl> s)
        : identifier(id), request(std::move(r)), delegate(std::move(d)), session(std::move(s)) {}
};

// The shared part of a Session: settings, the worker threads (one per running task) and the
// tasks that may still need cancelling. Guarded by `mutex`.
struct Session::Impl {
    explicit Impl(SessionConfiguration c) : configuration(std::move(c)) {}
    ~Impl();

    void start(const std::shared_ptr<DataTask::State>& state);
    void workerFinished(std::uint64_t identifier);

    const SessionConfiguration configuration;
    std::mutex mutex;
    bool invalidated = false;
    std::uint64_t nextIdentifier = 1;
    // Threads of running tasks by task identifier. A worker moves its own entry to `finished` when
    // its task is over, and the next start or the destructor joins it there.
    std::map<std::uint64_t, std::thread> workers;
    std::vector<std::thread> finished;
    // Weak, since each state holds this object strongly; strong entries would keep both alive for
    // good.
    std::vector<std::weak_ptr<DataTask::State>> tasks;
};

namespace {

using Clock = std::chrono::steady_clock;

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Folds libcurl's codes into the UrlErrorCode set. The default, unknown, also tells transportError
// to keep libcurl's own text, which would otherwise be lost.
int urlErrorCode(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return UrlErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT: return UrlErrorCode::badURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return UrlErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return UrlErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return UrlErrorCode::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return UrlErrorCode::networkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS: return UrlErrorCode::httpTooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return UrlErrorCode::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return UrlErrorCode::serverCertificateUntrusted;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR: return UrlErrorCode::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return UrlErrorCode::cannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED: return UrlErrorCode::dataLengthExceedsMaximum;
    default: return UrlErrorCode::unknown;
    }
}

std::exception_ptr transportError(CURLcode code, const std::string& address) {
    int mapped = urlErrorCode(code);
    if (mapped != UrlErrorCode::unknown) return std::make_exception_ptr(urlError(mapped, address));
    PlatformError::UserInfo info{{ErrorKey::localizedDescription, curl_easy_strerror(code)}, {ErrorKey::url, address}};
    return std::make_exception_ptr(PlatformError(ErrorDomain::url, UrlErrorCode::unknown, std::move(info)));
}

// Gives a view into `text`, so it must not outlive it. White space alone gives an empty view,
// which is how onHeaderLine recognises the bare line break that ends a header block.
std::string_view trimmedField(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// The proxy for a request to `url`: "http://host:port", or "" for a direct connection.
std::string proxyFor(const Url& url, const SessionConfiguration& configuration) {
    if (!configuration.connectionProxyDictionary) return {};
    const auto& dictionary = *configuration.connectionProxyDictionary;
    bool https = url.scheme() == "https";
    auto entry = [&](const char* key) -> const ProxyValue* {
        auto it = dictionary.find(key);
        return it == dictionary.end() ? nullptr : &it->second;
    };
    const auto* enable = entry(https ? ProxyKey::httpsEnable : ProxyKey::httpEnable);
    const auto* host = entry(https ? ProxyKey::httpsProxy : ProxyKey::httpProxy);
    const auto* port = entry(https ? ProxyKey::httpsPort : ProxyKey::httpPort);
    // A proxy needs all three entries, each holding the expected type, and the switch on. A port
    // stored as text, for example, leads to a direct connection.
    if (!enable || !host || !port || !std::holds_alternative<bool>(*enable) || !std::get<bool>(*enable) ||
        !std::holds_alternative<std::string>(*host) || !std::holds_alternative<long>(*port)) {
        return {};
    }
    return "http://" + std::get<std::string>(*host) + ":" + std::to_string(std::get<long>(*port));
}

// Runs one task to its end on the calling (worker) thread. Redirect responses that libcurl
// follows are not reported; the first other final response is.
class Transfer {
public:
    explicit Transfer(std::shared_ptr<DataTask::State> state) : state_(std::move(state)), task_(state_) {}

    void run() {
        // perform hands failures back as a value, so didComplete is also called for a task that
        // was cancelled early or whose address was refused.
        complete(perform());
        // A delegate may hold its task; dropping it here breaks that cycle.
        state_->delegate.reset();
    }

private:
    std::exception_ptr perform() {
        const auto& url = state_->request.url;
        // A task can be cancelled before it is resumed; it then ends here without touching the
        // network.
        if (state_->cancelled) return cancelledError();
        if (!url.isAbsolute() || (url.scheme() != "http" && url.scheme() != "https") || url.host().empty()) {
            return std::make_exception_ptr(urlError(UrlErrorCode::unsupportedURL, url.absoluteString()));
        }
        ensureCurlInitialised();
        HeaderList headers; // outlives the handles that point at it
        EasyHandle easy(curl_easy_init());
        MultiHandle multi(curl_multi_init());
        if (!easy || !multi) return std::make_exception_ptr(urlError(UrlErrorCode::unknown, url.absoluteString()));
        easy_ = easy.get();
        headers = configure(easy.get());
        curl_multi_add_handle(multi.get(), easy.get());
        {
            // From here on cancel() can wake the poll. A cancel that came just before found no
            // handle to wake, but drive tests the flag before its first poll.
            std::lock_guard lock(state_->mutex);
            state_->multi = multi.get();
        }
        CURLcode result = drive(multi.get());
        {
            // Cleared under the lock before the handle is freed at the end of this function, so
            // cancel() cannot call curl_multi_wakeup on a dead handle.
            std::lock_guard lock(state_->mutex);
            state_->multi = nullptr;
        }
        curl_multi_remove_handle(multi.get(), easy.get());
        // With maximumRedirects at 0, a 302 with a Location ends as CURLE_OK and nothing
        // delivered, which leads here. When a positive limit is exceeded, libcurl reports
        // CURLE_TOO_MANY_REDIRECTS instead, and the held response is dropped in favour of that
        // error.
        if (!state_->cancelled && !failure_ && !timedOut_ && result == CURLE_OK && !delivered_ && heldRedirect_) {
            // A redirect that was not followed is the final answer.
            auto held = std::move(heldBody_);
            if (deliverResponse(*heldRedirect_) && !held.empty()) deliverData(held);
        }
        return outcome(result);
    }

    // Sets the options and returns the header list, which libcurl uses by pointer without copying;
    // the caller has to keep it until the easy handle is gone.
    HeaderList configure(CURL* easy) {
        const auto& request = state_->request;
        const auto& configuration = state_->session->configuration;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, configuration.maximumRedirects > 0 ? 1L : 0L);
        // libcurl reads -1 as no limit, so negative settings become 0.
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, configuration.maximumRedirects)));
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
        // Proxies come from the configuration only; the empty texts stop libcurl from reading
        // the proxy variables of the environment.
        proxy_ = proxyFor(request.url, configuration);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        // Without this, a proxy's answer to CONNECT would reach onHeaderLine and, with status 200,
        // be delivered as the response.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (configuration.trustedCertificatesFile) {
            certificates_ = configuration.trustedCertificatesFile->string();
            curl_easy_setopt(easy, CURLOPT_CAINFO, certificates_.c_str());
        }
        // Limits the connection phase, while drive watches for idleness. The floor of 1 ms matters
        // because libcurl takes 0 to mean its default: 0.0005 s gives 0.5, which would truncate to
        // 0.
        if (request.timeoutInterval > 0) {
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max(1.0, request.timeoutInterval * 1000.0)));
        }
        // HEAD needs NOBODY rather than a custom method name; otherwise libcurl would wait for a
        // body that the server does not send.
        if (request.httpMethod == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (request.httpMethod != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.httpMethod.c_str());
        }
        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers.fields()) {
            // "Name;" is libcurl's way to send a field with an empty value ("Name:" would drop it).
            auto line = value.empty() ? name + ";" : name + ": " + value;
            if (auto* extended = curl_slist_append(list, line.c_str())) list = extended;
        }
        HeaderList headers(list);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        return headers;
    }

    // Runs the transfer until it ends, is cancelled or has been idle for the request's
    // time-out; gives libcurl's result.
    CURLcode drive(CURLM* multi) {
        const double timeout = state_->request.timeoutInterval;
        touch();
        int running = 1;
        while (running > 0) {
            // Runs the header and body callbacks, and through them the delegate, on this thread.
            // CURLE_FAILED_INIT has no mapping, so it surfaces as unknown with libcurl's text.
            if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
            // Leaving early on a cancel or failure can leave `result` at CURLE_OK, which is why
            // outcome tests those flags first.
            if (running == 0 || state_->cancelled || failure_) break;
            auto waitMs = 1000L;
            if (timeout > 0) {
                auto idle = std::chrono::duration<double>(Clock::now() - lastActivity_).count();
                if (idle >= timeout) {
                    timedOut_ = true;
                    return CURLE_OPERATION_TIMEDOUT;
                }
                // Wakes when the limit is due, but at least once a second: 59.5 s idle out of 60
                // leaves 500 ms and waits 501, while 10 s idle leaves 50 s and waits 1000 ms. The
                // added millisecond makes up for truncation, so the wait does not end just short
                // of the limit.
                waitMs = std::clamp(static_cast<long>((timeout - idle) * 1000.0) + 1, 1L, 1000L);
            }
            // Sleeps until a socket is ready, the wait is over or cancel() wakes it; a wake-up
            // sent before this call still ends it at once.
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
        }
        CURLcode result = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        return result;
    }

    // A result other than the bytes given makes libcurl end the transfer with an error.
    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        return log::guardCallback("libcurl header callback", std::size_t{0}, [&] {
            return static_cast<Transfer*>(self)->onHeaderLine(std::string_view(data, size * count));
        });
    }
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        return log::guardCallback("libcurl write callback", std::size_t{0}, [&] {
            auto* transfer = static_cast<Transfer*>(self);
            // Answering 0 for a chunk that holds bytes is how a refusal by onBody stops libcurl.
            return transfer->onBody(std::as_bytes(std::span(data, size * count))) ? size * count : 0;
        });
    }

    // Builds one header block at a time. libcurl passes the lines of each answer in turn,
    // redirects and 1xx included, so a status line drops whatever the block before it gathered.
    std::size_t onHeaderLine(std::string_view line) {
        touch();
        if (line.starts_with("HTTP/")) {
            auto space = line.find(' ');
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404
            // and "HTTP/2 200" gives 200. Without a space the status is 0, which endOfHeaderBlock
            // passes over like a 1xx.
            blockStatus_ =
                space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            blockHeaders_ = {};
            heldRedirect_.reset();
            heldBody_.clear();
            return line.size();
        }
        if (delivered_) return line.size(); // trailers
        auto content = trimmedField(line);
        // A blank line ends the block. Returning 0 here is how a cancel or an exception from
        // didReceiveResponse stops the transfer before the body is delivered.
        if (content.empty()) return endOfHeaderBlock() ? line.size() : 0;
        auto colon = content.find(':');
        // Obsolete folded continuation lines and malformed lines carry nothing we use.
        if (line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos) return line.size();
        blockHeaders_.add(std::string(content.substr(0, colon)), std::string(trimmedField(content.substr(colon + 1))));
        return line.size();
    }

    bool endOfHeaderBlock() {
        if (blockStatus_ < 200) return true; // an informational answer; the real one follows
        HttpResponse response(effectiveUrl(), blockStatus_, blockHeaders_);
        // Held back because the delegate is to see a single response, and this one may still be
        // followed. A 3xx without a Location goes straight to delivery.
        if (blockStatus_ >= 300 && blockStatus_ < 400 && blockHeaders_.contains("Location")) {
            heldRedirect_ = std::move(response); // libcurl follows it unless the limit is reached
            return true;
        }
        return deliverResponse(response);
    }

    Url effectiveUrl() const {
        char* text = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text) {
            if (auto url = Url::parse(text)) return *url;
        }
        return state_->request.url;
    }

    // Sets delivered_ before the call, so that later bytes go to the delegate and later header
    // lines count as trailers. An exception is stored for outcome, since it must not travel
    // through libcurl's C frames.
    bool deliverResponse(const HttpResponse& response) {
        delivered_ = true;
        try {
            if (state_->delegate->didReceiveResponse(task_, response) == ResponseDisposition::cancel) {
                state_->cancelled = true;
                return false;
            }
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
        return true;
    }

    bool onBody(std::span<const std::byte> chunk) {
        touch();
        if (state_->cancelled || failure_) return false;
        if (!delivered_) {
            if (heldRedirect_ && heldBody_.size() < 65536)
                heldBody_.insert(heldBody_.end(), chunk.begin(), chunk.end());
            return true;
        }
        // The flag is read again because the delegate may cancel from inside didReceiveData.
        return deliverData(chunk) && !state_->cancelled;
    }

    bool deliverData(std::span<const std::byte> chunk) {
        try {
            state_->delegate->didReceiveData(task_, chunk);
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    std::exception_ptr cancelledError() const {
        return std::make_exception_ptr(urlError(UrlErrorCode::cancelled, state_->request.url.absoluteString()));
    }

    // Moves out any stored failure, so the completion handler holds the only reference.
    std::exception_ptr outcome(CURLcode result) {
        const auto& address = state_->request.url.absoluteString();
        // The order matters: stopping through a callback makes libcurl report an error of its own,
        // so the cause on this side is tested before `result`. A cancel that arrives after the
        // last byte still wins over success.
        if (state_->cancelled) return cancelledError();
        if (failure_) return std::exchange(failure_, nullptr);
        if (timedOut_) return std::make_exception_ptr(urlError(UrlErrorCode::timedOut, address));
        if (result != CURLE_OK) return transportError(result, address);
        // Success thus implies a delivered response, on which both delegates' wait methods rely
        // when they dereference response_.
        if (!delivered_) return std::make_exception_ptr(urlError(UrlErrorCode::badServerResponse, address));
        return nullptr;
    }

    void complete(std::exception_ptr error) {
        try {
            state_->delegate->didComplete(task_, std::move(error));
        } catch (...) {
            // A completion handler has nowhere to report to; the task is over either way.
        }
    }

    void touch() { lastActivity_ = Clock::now(); }

    // Has to be declared before task_, which the constructor builds from it.
    std::shared_ptr<DataTask::State> state_;
    DataTask task_;
    CURL* easy_ = nullptr;
    std::string proxy_;
    std::string certificates_;
    int blockStatus_ = 0;
    HttpHeaders blockHeaders_;
    std::optional<HttpResponse> heldRedirect_;
    std::vector<std::byte> heldBody_;
    bool delivered_ = false;
    std::exception_ptr failure_;
    bool timedOut_ = false;
    Clock::time_point lastActivity_ = Clock::now();
};

// Collects a whole body for Session::data.
class CollectingDelegate final : public DataDelegate {
public:
    explicit CollectingDelegate(std::optional<std::size_t> limit) : limit_(limit) {}

    ResponseDisposition didReceiveResponse(DataTask&, const HttpResponse& response) override {
        response_ = response;
        return ResponseDisposition::allow;
    }
    void didReceiveData(DataTask& task, std::span<const std::byte> data) override {
        const std::size_t needed = body_.size() + data.size();
        // With a limit of 100, 60 bytes held and 50 arriving, 110 is too much: the chunk is not
        // stored, and deliverData keeps the exception and ends the transfer. A body of exactly the
        // limit passes.
        if (limit_ && needed > *limit_) {
            const auto address = task.originalRequest().url.absoluteString();
            throw PlatformError::url(UrlErrorCode::dataLengthExceedsMaximum,
                                     "The resource at " + address + " exceeds the maximum size of " +
                                         std::to_string(*limit_) + " bytes",
                                     address);
        }
        // Grows by doubling, but never past the limit: a body just under it costs no more
        // memory than the limit.
        if (limit_ && needed > body_.capacity())
            body_.reserve(std::min(std::max(needed, 2 * body_.capacity()), *limit_));
        auto bytes = reinterpret_cast<const std::uint8_t*>(data.data());
        body_.insert(body_.end(), bytes, bytes + data.size());
    }
    void didComplete(DataTask&, std::exception_ptr error) override {
        // Setting done_ under the lock also makes response_ and body_, which the worker writes
        // without one, visible to the waiting thread.
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        done_ = true;
        finished_.notify_all();
    }

    Session::DataResult wait() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_; });
        // Taken out, so the worker, which may drop this delegate later, never frees the error.
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        // Moves the results out, so wait can be used only once.
        return {std::move(body_), std::move(*response_)};
    }

private:
    std::optional<std::size_t> limit_;
    std::optional<HttpResponse> response_; // written on the worker before completion
    std::vector<std::uint8_t> body_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Writes a body into a new file for Session::download.
class FileDelegate final : public DataDelegate {
public:
    explicit FileDelegate(std::filesystem::path path)
        : path_(std::move(path)),
          file_(files::FileSystem::standard().open(
              path_, {.access = files::Access::write, .create = true, .exclusive = true, .mode = 0600})) {}

    ResponseDisposition didReceiveResponse(DataTask&, const HttpResponse& response) override {
        response_ = response;
        return ResponseDisposition::allow;
    }
    // An exception from write ends the transfer through deliverData and reaches the caller from
    // wait.
    void didReceiveData(DataTask&, std::span<const std::byte> data) override { file_->write(data); }
    void didComplete(DataTask&, std::exception_ptr error) override {
        std::lock_guard lock(mutex_);
        // Closes before done_ is set, so the caller does not see the file while it is still open
        // for writing. A failing close becomes the task's error only if there is no earlier one.
        try {
            file_->close();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        error_ = std::move(error);
        done_ = true;
        finished_.notify_all();
    }

    Session::DownloadResult wait() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_; });
        // After a failure the partial file is removed; after success it stays, and its path goes
        // to the caller.
        if (error_) {
            try {
                files::FileSystem::standard().remove(path_);
            } catch (const PlatformError&) {
                // A leftover in the temporary folder; the error below is what matters.
            }
            std::rethrow_exception(std::exchange(error_, nullptr)); // as in CollectingDelegate::wait
        }
        return {path_, std::move(*response_)};
    }

private:
    std::filesystem::path path_;
    std::unique_ptr<files::File> file_;
    std::optional<HttpResponse> response_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Blocks the calling thread until didComplete. The `delegate` parameter keeps the object alive for
// wait after the worker has dropped its own reference.
template <typename Delegate>
auto runToEnd(const Session& session, const Request& request, const CancellationToken& token,
              std::shared_ptr<Delegate> delegate) {
    auto task = session.dataTask(request, delegate);
    // Registered before resume, so that a cancel during the transfer reaches the task, and held
    // until wait returns.
    auto registration = token.onCancel([task] { task.cancel(); });
    task.resume();
    return delegate->wait();
}

} // namespace

// A worker holds its state, and through it this object, until its thread function is over. No task
// is therefore still running here, and what is left are threads that are winding down.
Session::Impl::~Impl() {
    auto release = [](std::thread& thread) {
        if (!thread.joinable()) return;
        // The last reference can go away on a worker thread, which cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    };
    for (auto& thread : finished)
        release(thread);
    for (auto& [id, thread] : workers)
        release(thread);
}

void Session::Impl::start(const std::shared_ptr<DataTask::State>& state) {
    std::vector<std::thread> done;
    {
        // Held until the thread is in the map: a worker that ends at once then waits in
        // workerFinished and finds its entry there.
        std::lock_guard lock(mutex);
        done.swap(finished);
        workers.emplace(state->identifier, std::thread([state] {
                            Transfer(state).run();
                            state->session->workerFinished(state->identifier);
                        }));
    }
    // Joined without the mutex, so that other tasks can start or finish in the meantime.
    for (auto& thread : done)
        thread.join();
}

// Runs on the worker itself, which cannot join its own thread, so the handle is set aside for a
// later start or the destructor.
void Session::Impl::workerFinished(std::uint64_t identifier) {
    std::lock_guard lock(mutex);
    if (auto it = workers.find(identifier); it != workers.end()) {
        finished.push_back(std::move(it->second));
        workers.erase(it);
    }
}

void DataTask::resume() const {
    {
        // Tested and set in one locked step, so two threads calling resume start a single worker
        // and later calls do nothing. A cancelled task still starts, and its delegate learns of
        // the cancel through didComplete.
        std::lock_guard lock(state_->mutex);
        if (state_->resumed) return;
        state_->resumed = true;
    }
    state_->session->start(state_);
}

// Does not wait for the worker to stop. The mutex keeps the multi handle alive during the wake-up;
// the worker does not hold it while calling the delegate, so a delegate may cancel from a
// callback.
void DataTask::cancel() const {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    if (state_->multi) curl_multi_wakeup(state_->multi);
}

bool DataTask::isCancelled() const { return state_->cancelled; }
const Request& DataTask::originalRequest() const { return state_->request; }
std::uint64_t DataTask::taskIdentifier() const { return state_->identifier; }

Session::Session(SessionConfiguration configuration) : impl_(std::make_shared<Impl>(std::move(configuration))) {}

const SessionConfiguration& Session::configuration() const { return impl_->configuration; }

DataTask Session::dataTask(Request request, std::shared_ptr<DataDelegate> delegate) const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->invalidated) {
        throw PlatformError(ErrorDomain::url, UrlErrorCode::unknown,
                            {{ErrorKey::localizedDescription, "Task created in a session that has been invalidated"}});
    }
    auto state =
        std::make_shared<DataTask::State>(impl_->nextIdentifier++, std::move(request), std::move(delegate), impl_);
    // Drops entries whose tasks no longer exist; otherwise the list would grow with each request.
    std::erase_if(impl_->tasks, [](const auto& task) { return task.expired(); });
    impl_->tasks.push_back(state);
    return DataTask(state);
}

Session::DataResult Session::data(const Request& request, const CancellationToken& token,
                                  std::optional<std::size_t> maximumBodyBytes) const {
    return runToEnd(*this, request, token, std::make_shared<CollectingDelegate>(maximumBodyBytes));
}

Session::DownloadResult Session::download(const Request& request, const CancellationToken& token) const {
    // The random name keeps parallel downloads apart, as FileDelegate asks for exclusive creation.
    auto path = paths::temporaryDirectory() / ("download-" + Uuid::random().string() + ".tmp");
    return runToEnd(*this, request, token, std::make_shared<FileDelegate>(path));
}

// Only bars new tasks. Those already created can still be resumed and run to their end, and this
// call does not wait for them.
void Session::finishTasksAndInvalidate() const {
    std::lock_guard lock(impl_->mutex);
    impl_->invalidated = true;
}

void Session::invalidateAndCancel() const {
    // Strong references taken under the lock keep the states alive while they are cancelled
    // outside it. Tasks not yet resumed are marked too and end as cancelled if they are started
    // later.
    std::vector<std::shared_ptr<DataTask::State>> running;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->invalidated = true;
        for (const auto& weak : impl_->tasks) {
            if (auto task = weak.lock()) running.push_back(task);
        }
    }
    for (const auto& state : running)
        DataTask(state).cancel();
}

} // namespace platform::net
