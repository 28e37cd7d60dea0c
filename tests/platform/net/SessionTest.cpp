/*
 * Exercises the HTTP session against small servers on the loopback interface, through all three
 * ways to load: data() returns the whole body or throws, dataTask() reports to a delegate, and
 * download() writes a file. Server behaviour is scripted per test by a lambda that answers, stalls
 * or drops the connection. Delegate callbacks come from another thread, so the recording delegate
 * guards its state with a mutex and lets the test wait for progress or completion. Failures are
 * compared as codes of the URL error domain, whether thrown or passed to a delegate.
 */
#include "platform/net/Session.hpp"

#include "platform/core/Files.hpp"
#include "platform/net/UrlError.hpp"
#include "tests/support/LoopbackHttpServer.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace std::chrono_literals;
using platform::PlatformError;
using platform::net::DataTask;
using platform::net::HttpResponse;
using platform::net::Request;
using platform::net::ResponseDisposition;
using platform::net::Session;
using platform::net::Url;
using testsupport::LoopbackHttpServer;
namespace UrlErrorCode = platform::UrlErrorCode;

namespace {

// The parse result is used unchecked, so the address has to be one that Url::parse accepts. The
// time-out is in seconds.
Request requestFor(const std::string& address, double timeout = 10) {
    Request request(*Url::parse(address));
    request.timeoutInterval = timeout;
    return request;
}

// The URL-domain code of what `work` throws; 0 when it throws nothing.
template <typename Work> int urlErrorCodeOf(Work&& work) {
    // A PlatformError of another domain fails the test but still returns its code. Exceptions of
    // other types pass through to the caller.
    try {
        work();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::url) << error.what();
        return error.code();
    }
    return 0;
}

// Records the callbacks of a data task in order, and lets a test wait for its completion.
class RecordingDelegate final : public platform::net::DataDelegate {
public:
    // Read by the response callback, so a test has to set it before it resumes the task.
    ResponseDisposition disposition = ResponseDisposition::allow;

    ResponseDisposition didReceiveResponse(DataTask&, const HttpResponse& response) override {
        std::lock_guard lock(mutex_);
        events_.push_back("response " + std::to_string(response.statusCode()));
        return disposition;
    }
    // Pieces are added to the body but not to the events, because how many arrive depends on the
    // transfer and would make the expected list unstable.
    void didReceiveData(DataTask&, std::span<const std::byte> data) override {
        std::lock_guard lock(mutex_);
        body_.append(reinterpret_cast<const char*>(data.data()), data.size());
        dataArrived_.notify_all();
    }
    void didComplete(DataTask&, std::exception_ptr error) override {
        std::lock_guard lock(mutex_);
        events_.push_back("complete");
        // Error and flag are set under one lock, so whoever sees the flag also sees the error.
        error_ = std::move(error);
        done_ = true;
        dataArrived_.notify_all();
    }

    void waitForBody(std::size_t bytes) {
        std::unique_lock lock(mutex_);
        // Completion ends the wait as well, since a transfer that fails early would otherwise
        // leave the test waiting for bytes that never come.
        dataArrived_.wait(lock, [&] { return body_.size() >= bytes || done_; });
    }
    std::exception_ptr waitForCompletion() {
        std::unique_lock lock(mutex_);
        dataArrived_.wait(lock, [&] { return done_; });
        return error_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    std::mutex mutex_;
    std::condition_variable dataArrived_;
    std::vector<std::string> events_;
    std::string body_;
    std::exception_ptr error_;
    bool done_ = false;
};

// Rethrows a stored completion error so that it goes through the same check as a thrown one. A
// null pointer throws nothing and gives 0, meaning success.
int codeOf(const std::exception_ptr& error) {
    return urlErrorCodeOf([&] {
        if (error) std::rethrow_exception(error);
    });
}

} // namespace

TEST(SessionTest, LoadsABodyWithTheRequestFieldsSentAsGiven) {
    std::optional<LoopbackHttpServer::Request> seen;
    LoopbackHttpServer server([&](const auto& request, auto& exchange) {
        // Set on the server's side before the answer goes out, so it is filled by the time data()
        // returns.
        seen = request;
        exchange.respond(200, {{"X-Thing", "one"}, {"x-thing", "two"}}, "hello");
    });
    auto request = requestFor(server.baseUrl() + "/a%20b?x=1");
    request.setValue("Bearer ", "Authorization");
    request.setValue("", "X-Empty");
    auto result = Session().data(request);

    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "hello");
    EXPECT_EQ(result.response.statusCode(), 200);
    // The two fields differ only in the case of their names, so they count as one, with the values
    // joined in order of arrival.
    EXPECT_EQ(result.response.value("X-THING"), "one, two");
    EXPECT_EQ(result.response.expectedContentLength(), 5);
    EXPECT_EQ(result.response.url().absoluteString(), server.baseUrl() + "/a%20b?x=1");
    ASSERT_TRUE(seen);
    // The escape %20 arrives unchanged, neither decoded nor escaped a second time.
    EXPECT_EQ(seen->target, "/a%20b?x=1");
    EXPECT_EQ(seen->header("Authorization"), "Bearer ");
    EXPECT_EQ(seen->header("X-Empty"), "");
}

TEST(SessionTest, ABodyUnderTheLimitNeverHoldsMoreMemoryThanTheLimit) {
    // Arriving in pieces, a buffer that doubles would pass the limit on its last growth.
    const std::string body(99'000, 'x');
    LoopbackHttpServer server([&](const auto&, auto& exchange) { exchange.respond(200, {}, body); });
    // The last argument is the size limit in bytes, here 1,000 more than the body needs.
    auto result = Session().data(requestFor(server.baseUrl() + "/page"), platform::CancellationToken::none(), 100'000);
    EXPECT_EQ(result.body.size(), body.size());
    // Doubling from 65,536 bytes, for example, would give 131,072, which is over the limit
    // although the body itself fits.
    EXPECT_LE(result.body.capacity(), 100'000u);
}

TEST(SessionTest, StreamsResponseThenChunksThenOneCompletion) {
    const std::string body(300000, 'x');
    // An HTTP error status is an ordinary response to the session: the body is delivered and the
    // completion carries no error.
    LoopbackHttpServer server([&](const auto&, auto& exchange) { exchange.respond(404, {}, body); });
    auto delegate = std::make_shared<RecordingDelegate>();
    // The session is a temporary that is gone after this statement, so the task has to work
    // without it.
    auto task = Session().dataTask(requestFor(server.baseUrl() + "/missing"), delegate);
    task.resume();
    EXPECT_FALSE(delegate->waitForCompletion());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 404", "complete"}));
    EXPECT_EQ(delegate->body(), body);
}

TEST(SessionTest, CancellationEndsATransferWithTheCancelledCode) {
    LoopbackHttpServer server([](const auto&, auto& exchange) {
        // The head promises 1000 bytes but only ten are sent before the connection is held open.
        // The transfer cannot finish by itself and has to be cancelled.
        exchange.sendHead(200, {}, 1000);
        exchange.send("0123456789");
        exchange.hold();
    });
    Session session;

    auto running = std::make_shared<RecordingDelegate>();
    auto task = session.dataTask(requestFor(server.baseUrl() + "/slow"), running);
    task.resume();
    // Waiting for the ten bytes makes sure that the cancellation meets a transfer in the middle of
    // its body.
    running->waitForBody(10);
    task.cancel();
    EXPECT_EQ(codeOf(running->waitForCompletion()), UrlErrorCode::cancelled);

    auto refused = std::make_shared<RecordingDelegate>();
    refused->disposition = ResponseDisposition::cancel;
    // The task object is dropped right after resume(), so a started transfer has to go on and
    // report without it.
    session.dataTask(requestFor(server.baseUrl() + "/refused"), refused).resume();
    EXPECT_EQ(codeOf(refused->waitForCompletion()), UrlErrorCode::cancelled);

    auto early = std::make_shared<RecordingDelegate>();
    auto unstarted = session.dataTask(requestFor(server.baseUrl() + "/never"), early);
    // Cancelling before the start must still lead to one completion once the task is resumed, with
    // no response event before it.
    unstarted.cancel();
    unstarted.resume();
    EXPECT_EQ(codeOf(early->waitForCompletion()), UrlErrorCode::cancelled);
    EXPECT_EQ(early->events(), (std::vector<std::string>{"complete"}));

    platform::CancellationToken token;
    // The token is already cancelled when the call begins, so data() has to throw without
    // contacting the server.
    token.cancel();
    EXPECT_EQ(urlErrorCodeOf([&] { session.data(requestFor(server.baseUrl() + "/token"), token); }),
              UrlErrorCode::cancelled);
    // Only /slow and /refused got as far as the server; the task cancelled early and the call with
    // the cancelled token sent nothing.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(SessionTest, TransportFailuresMapToUrlErrorCodes) {
    LoopbackHttpServer server([](const auto& request, auto& exchange) {
        if (request.target == "/drop") {
            // Seven of the promised 100 bytes are sent before the connection is dropped, so the
            // client can tell that the body is incomplete.
            exchange.sendHead(200, {}, 100);
            exchange.send("partial");
            exchange.drop();
        } else if (request.target == "/loop") {
            // The address redirects to itself, so following it can only end at the session's limit
            // on redirects.
            exchange.respond(302, {{"Location", "/loop"}}, "");
        } else {
            exchange.respond(200, {}, std::string(2000, 'b'));
        }
    });
    // The server is destroyed when the lambda returns, which leaves an address whose port nobody
    // listens on.
    const std::string closedPort = [] {
        LoopbackHttpServer closed([](const auto&, auto&) {});
        return closed.baseUrl();
    }();
    Session session;
    struct Case {
        std::string address;
        std::optional<std::size_t> limit;
        int code;
    };
    // The 2000-byte body breaks the limit of 1000 in the third row; the rows without a value load
    // with no limit. The last two addresses fail for their scheme, one being ftp and the other
    // having none.
    const Case cases[] = {
        {server.baseUrl() + "/drop", std::nullopt, UrlErrorCode::networkConnectionLost},
        {server.baseUrl() + "/loop", std::nullopt, UrlErrorCode::httpTooManyRedirects},
        {server.baseUrl() + "/big", 1000, UrlErrorCode::dataLengthExceedsMaximum},
        {closedPort + "/", std::nullopt, UrlErrorCode::cannotConnectToHost},
        {"ftp://127.0.0.1/file", std::nullopt, UrlErrorCode::unsupportedURL},
        {"/relative", std::nullopt, UrlErrorCode::unsupportedURL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            urlErrorCodeOf([&] { session.data(requestFor(c.address), platform::CancellationToken::none(), c.limit); }),
            c.code)
            << c.address;
    }
    // The size refusal names the resource and the limit.
    try {
        session.data(requestFor(server.baseUrl() + "/big"), platform::CancellationToken::none(), 1000);
        ADD_FAILURE() << "a body past the limit was accepted";
    } catch (const PlatformError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The resource at " + server.baseUrl() + "/big exceeds the maximum size of 1000 bytes");
    }
}

TEST(SessionTest, TheTimeOutIsAnIdleLimitNotATotalLimit) {
    LoopbackHttpServer server([](const auto& request, auto& exchange) {
        exchange.sendHead(200, {}, 8);
        if (request.target == "/silent") {
            exchange.hold();
            return;
        }
        // One byte follows each pause of 100 ms. The loop stops early if pause() returns false.
        for (int i = 0; i < 8 && exchange.pause(100ms); ++i)
            exchange.send("x");
    });
    Session session;
    // Eight bytes spread over about 0.8 s arrive within a 0.5 s idle limit.
    auto drip = session.data(requestFor(server.baseUrl() + "/drip", 0.5));
    // The whole transfer takes longer than the time-out of 0.5 s, but no gap between two bytes
    // comes near it.
    EXPECT_EQ(drip.body.size(), 8u);
    // After the head nothing more arrives, so the idle time runs past 0.3 s and the load fails.
    EXPECT_EQ(urlErrorCodeOf([&] { session.data(requestFor(server.baseUrl() + "/silent", 0.3)); }),
              UrlErrorCode::timedOut);
}

TEST(SessionTest, RedirectsKeepFieldsButNotTheAuthorizationForAnotherHost) {
    // Despite its name it also takes the request for /final at the origin. Entry 0 is the one that
    // reached the other host, and entry 1 the one that stayed.
    std::vector<LoopbackHttpServer::Request> atOther;
    std::mutex mutex;
    // A second loopback address makes this a different host and not merely a different port.
    LoopbackHttpServer other(
        [&](const auto& request, auto& exchange) {
            std::lock_guard lock(mutex);
            atOther.push_back(request);
            exchange.respond(200, {}, "moved");
        },
        "127.0.0.2");
    LoopbackHttpServer origin([&](const auto& request, auto& exchange) {
        if (request.target == "/same") {
            exchange.respond(301, {{"Location", "/final"}}, "");
        } else if (request.target == "/final") {
            std::lock_guard lock(mutex);
            atOther.push_back(request);
            exchange.respond(200, {}, "here");
        } else {
            exchange.respond(302, {{"Location", other.baseUrl() + "/elsewhere"}}, "redirect body");
        }
    });
    Session session;
    auto request = requestFor(origin.baseUrl() + "/start");
    request.setValue("Bearer secret", "Authorization");
    request.setValue("bytes=5-", "Range");

    auto moved = session.data(request);
    // The body of the redirect answer itself must not end up in the result.
    EXPECT_EQ(std::string(moved.body.begin(), moved.body.end()), "moved");
    // The response reports the address that was finally loaded, not the one that was asked for.
    EXPECT_EQ(moved.response.url().absoluteString(), other.baseUrl() + "/elsewhere");

    // Only the address changes; the request keeps its Authorization and Range fields for the
    // second load.
    request.url = *Url::parse(origin.baseUrl() + "/same");
    auto same = session.data(request);
    EXPECT_EQ(std::string(same.body.begin(), same.body.end()), "here");

    ASSERT_EQ(atOther.size(), 2u);
    // The credentials were meant for the origin, so they are left out on the way to another host,
    // while Range is still sent.
    EXPECT_FALSE(atOther[0].header("Authorization"));
    EXPECT_EQ(atOther[0].header("Range"), "bytes=5-");
    EXPECT_EQ(atOther[1].header("Authorization"), "Bearer secret");
}

TEST(SessionTest, ProxiesComeOnlyFromTheConfiguration) {
    std::vector<std::string> proxied;
    std::mutex mutex;
    LoopbackHttpServer proxy([&](const auto& request, auto& exchange) {
        std::lock_guard lock(mutex);
        proxied.push_back(request.target);
        exchange.respond(200, {}, "via proxy");
    });
    LoopbackHttpServer target([](const auto&, auto& exchange) { exchange.respond(200, {}, "direct"); });
    // libcurl would read these by itself; the session must not.
    ::setenv("http_proxy", proxy.baseUrl().c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.baseUrl().c_str(), 1);

    // The variables are set at this point, so the answer "direct" shows that the session passed
    // them over.
    auto direct = Session().data(requestFor(target.baseUrl() + "/x"));
    EXPECT_EQ(std::string(direct.body.begin(), direct.body.end()), "direct");

    platform::net::SessionConfiguration configuration;
    // The same proxy is now named in the configuration, as a switch, a host and a port, and this
    // time it has to be used.
    configuration.connectionProxyDictionary = platform::net::ConnectionProxyDictionary{
        {platform::net::ProxyKey::httpEnable, true},
        {platform::net::ProxyKey::httpProxy, std::string("127.0.0.1")},
        {platform::net::ProxyKey::httpPort, static_cast<long>(proxy.port())},
    };
    auto viaProxy = Session(configuration).data(requestFor(target.baseUrl() + "/x"));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    EXPECT_EQ(std::string(viaProxy.body.begin(), viaProxy.body.end()), "via proxy");
    // Had the first load gone through the proxy, there would be two entries.
    ASSERT_EQ(proxied.size(), 1u);
    // A proxy is sent the full address in the request line, not just the path, because it has to
    // know which server is meant.
    EXPECT_EQ(proxied[0], target.baseUrl() + "/x");
}

TEST(SessionTest, DownloadWritesTheBodyToANewTemporaryFile) {
    // Has to exist before the download, so that the temporary file lands in the test's own folder,
    // which the check below compares.
    testsupport::TempHome home;
    LoopbackHttpServer server([](const auto&, auto& exchange) { exchange.respond(200, {}, "file body"); });
    auto result = Session().download(requestFor(server.baseUrl() + "/f"));
    EXPECT_EQ(result.location.parent_path(), home.tmp());
    EXPECT_EQ(platform::files::readText(result.location), "file body");
}

TEST(SessionTest, AnExceptionFromACallbackBecomesTheCompletionError) {
    struct Throwing final : platform::net::DataDelegate {
        ResponseDisposition didReceiveResponse(DataTask&, const HttpResponse&) override {
            return ResponseDisposition::allow;
        }
        // Thrown inside the transfer, on a thread where the test could not catch it. The session
        // has to stop the load and hand the exception to didComplete().
        void didReceiveData(DataTask&, std::span<const std::byte>) override { throw std::runtime_error("disk full"); }
        void didComplete(DataTask&, std::exception_ptr e) override {
            std::lock_guard lock(mutex);
            error = std::move(e);
            done = true;
            cv.notify_all();
        }
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    LoopbackHttpServer server([](const auto&, auto& exchange) { exchange.respond(200, {}, "data"); });
    // The test keeps its own reference, so the mutex and the condition variable it waits on stay
    // alive after the task is gone.
    auto delegate = std::make_shared<Throwing>();
    Session().dataTask(requestFor(server.baseUrl() + "/"), delegate).resume();
    std::unique_lock lock(delegate->mutex);
    // The flag is checked before waiting, so a completion that came earlier is not missed.
    delegate->cv.wait(lock, [&] { return delegate->done; });
    // The delegate's own exception arrives with its text intact and is not replaced by a URL
    // error.
    EXPECT_EQ(platform::describe(delegate->error), "disk full");
}
