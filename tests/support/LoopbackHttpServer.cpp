/*
 * Answers one HTTP request per connection: serve() reads the head, parses it, counts the request
 * in and hands it to the test's handler with an Exchange that writes to the socket. The in-flight
 * count rises in enter() and falls once per exchange through settle(), which runs before the bytes
 * that complete an answer of known length go out. Waits for input poll in 50 ms slices and look at
 * the stop flag in between, so a stopping server gets its threads back.
 */
#include "tests/support/LoopbackHttpServer.hpp"

#include "platform/net/HttpHeaders.hpp"
#include "platform/net/Url.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace testsupport {
namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Reads up to the blank line that ends a request head; none when the peer or the server quits.
std::optional<std::string> readHead(int fd, const std::atomic<bool>& stopping) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Checked before a read, so a head of exactly 65536 bytes still gets one more, up to
        // 69632.
        if (stopping || head.size() > 65536) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go round again, which is where the stop flag is
        // seen.
        if (::poll(&entry, 1, 50) <= 0) continue;
        auto received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(received));
    }
    return head;
}

std::optional<LoopbackHttpServer::Request> parseHead(const std::string& head) {
    LoopbackHttpServer::Request request;
    auto lineEnd = head.find("\r\n");
    auto requestLine = std::string_view(head).substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    // Without any space, firstSpace + 1 wraps to 0 and the second search fails too, so one check
    // covers both. "GET /a?b=1 HTTP/1.1" has spaces at 3 and 10, giving the 6-character target
    // "/a?b=1".
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    for (auto start = lineEnd + 2; start < head.size();) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        auto line = std::string_view(head).substr(start, end - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Only leading blanks are trimmed, so a test can see a value that ends in a blank.
            auto value = line.substr(colon + 1);
            auto first = value.find_first_not_of(" \t");
            request.headers.emplace_back(std::string(line.substr(0, colon)), first == std::string_view::npos
                                                                                 ? std::string()
                                                                                 : std::string(value.substr(first)));
        }
        start = end + 2;
    }
    return request;
}

} // namespace

std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        // The first match wins when a field is repeated.
        if (platform::net::HttpHeaders::namesEqual(field, name)) return value;
    }
    return std::nullopt;
}

std::string LoopbackHttpServer::Request::path() const {
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?c" gives "/a?b".
    return platform::net::percentDecode(std::string_view(target).substr(0, target.find('?')));
}

std::optional<std::string> LoopbackHttpServer::Request::query() const {
    auto mark = target.find('?');
    // "/a" has no query, while "/a?" has an empty one.
    if (mark == std::string::npos) return std::nullopt;
    return target.substr(mark + 1);
}

void LoopbackHttpServer::Exchange::respond(int status, const Fields& headers, std::string_view body) {
    sendHead(status, headers, static_cast<std::int64_t>(body.size()));
    send(body);
}

void LoopbackHttpServer::Exchange::sendHead(int status, const Fields& headers,
                                            std::optional<std::int64_t> contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bodyLeft_ = contentLength;
    // With a declared length of 0 the head is the whole answer, so the turn ends before it is
    // sent.
    if (bodyLeft_ && *bodyLeft_ <= 0) settle();
    sendAll(head);
}

bool LoopbackHttpServer::Exchange::send(std::string_view bytes) {
    if (bodyLeft_) {
        *bodyLeft_ -= static_cast<std::int64_t>(bytes.size());
        // Of 1000 declared bytes sent in two halves, the second call reaches 0 and settles before
        // its bytes leave. Without a declared length the turn lasts until drop() or the
        // destructor.
        if (*bodyLeft_ <= 0) settle();
    }
    return sendAll(bytes);
}

bool LoopbackHttpServer::Exchange::sendAll(std::string_view bytes) {
    while (open_ && !bytes.empty()) {
        if (server_.isStopping()) return false;
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
        // process by default.
        auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            open_ = false;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return open_;
}

void LoopbackHttpServer::Exchange::hold() {
    char buffer[256];
    while (open_ && !server_.isStopping()) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        // Bytes the peer still sends are read and thrown away; only its close or an error ends the
        // wait.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
}

bool LoopbackHttpServer::Exchange::pause(std::chrono::milliseconds duration) {
    return server_.listener_.pause(duration);
}

void LoopbackHttpServer::Exchange::drop() {
    if (!open_) return;
    // Settled before the shutdown, so the client cannot see the end while still counted. The
    // descriptor is only shut down here, because the listener closes it after serve() returns.
    settle();
    ::shutdown(fd_, SHUT_RDWR);
    open_ = false;
}

void LoopbackHttpServer::Exchange::settle() {
    // Several paths lead here for one request; a second leave() would make the unsigned count wrap
    // or take away another request's turn.
    if (settled_) return;
    settled_ = true;
    server_.leave();
}

// The listener starts accepting inside its own constructor, so serve() can run before this one
// ends; the handler and counters, declared earlier, exist by then.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::string address, std::chrono::seconds lifetime)
    : handler_(std::move(handler)), listener_(std::move(address), lifetime, [this](int fd) { serve(fd); }) {}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::string LoopbackHttpServer::baseUrl() const { return "http://" + address() + ":" + std::to_string(port()); }

void LoopbackHttpServer::serve(int fd) {
    if (auto head = readHead(fd, listener_.stopping())) {
        if (auto request = parseHead(*head)) {
            // Paired with the Exchange destructor, so it must come right before the exchange is
            // made. An unreadable head is neither counted nor answered.
            enter();
            Exchange exchange(*this, fd);
            try {
                handler_(*request, exchange);
            } catch (...) {
                exchange.drop();
            }
        }
    }
}

void LoopbackHttpServer::enter() {
    ++requests_;
    auto now = ++inFlight_;
    // A failed exchange reloads peak: with now at 4, a rival's 3 is retried and a rival's 5 ends
    // the loop.
    for (auto peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
}

} // namespace testsupport
