#pragma once

#include "tests/support/LoopbackListener.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A small HTTP/1.1 server on a loopback address for tests: one request per connection
// ("Connection: close"), one thread per connection, handled by a test-supplied function that
// can answer whole, stream slowly, stall or drop the connection mid-body. It binds an
// ephemeral port on `address` (any 127.x.y.z), counts the requests in flight at once, and
// stops by itself after `lifetime` so a broken test cannot hang. Safe to use from any thread.
//
// A request is in flight from its read head until the server starts sending the bytes that
// complete its answer (or drops it, or the handler returns). The client cannot have the whole
// answer before that, so the server's count never exceeds the client's, however late the
// handler's thread runs on.
class LoopbackHttpServer {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string target; // as sent: path and query, still percent-encoded
        Fields headers;
        std::optional<std::string> header(std::string_view name) const;
        std::string path() const; // target without the query, percent-decoded
        std::optional<std::string> query() const;
    };

    // The answering side of one connection.
    class Exchange {
    public:
        // A complete answer with Content-Length.
        void respond(int status, const Fields& headers, std::string_view body);
        // The status line and fields; Content-Length is added when given.
        void sendHead(int status, const Fields& headers, std::optional<std::int64_t> contentLength);
        // Body bytes; false once the peer is gone or the server is stopping.
        bool send(std::string_view bytes);
        // Waits until the peer closes the connection or the server stops (a stalled transfer).
        void hold();
        // Waits, cut short when the server stops; false when it stopped.
        bool pause(std::chrono::milliseconds duration);
        // Ends the connection at once, mid-answer if need be.
        void drop();

        Exchange(LoopbackHttpServer& server, int fd) : server_(server), fd_(fd) {}
        ~Exchange() { settle(); }
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

    private:
        bool sendAll(std::string_view bytes);
        // Ends this request's turn in flight, once.
        void settle();

        LoopbackHttpServer& server_;
        int fd_;
        bool open_ = true;
        bool settled_ = false;
        std::optional<std::int64_t> bodyLeft_; // body bytes still to send, when the length is declared
    };

    using Handler = std::function<void(const Request&, Exchange&)>;

    explicit LoopbackHttpServer(Handler handler, std::string address = "127.0.0.1",
                                std::chrono::seconds lifetime = std::chrono::seconds(300));
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    const std::string& address() const { return listener_.address(); }
    std::uint16_t port() const { return listener_.port(); }
    // "http://<address>:<port>", no trailing slash.
    std::string baseUrl() const;
    std::size_t requestCount() const { return requests_.load(); }
    // The most requests that were being answered at the same moment.
    std::size_t peakInFlight() const { return peak_.load(); }

    // Stops accepting, ends open connections and waits for their threads.
    void stop() { listener_.stop(); }

private:
    void serve(int fd);
    bool isStopping() const { return listener_.isStopping(); }
    void enter();
    void leave() { --inFlight_; }

    Handler handler_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> inFlight_{0};
    std::atomic<std::size_t> peak_{0};
    LoopbackListener listener_; // last: it stops before the members its connections use go away
};

} // namespace testsupport
