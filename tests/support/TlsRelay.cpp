#include "tests/support/TlsRelay.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {
namespace {

int listenOn(const std::string& address, std::uint16_t port, std::uint16_t* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    socklen_t length = sizeof socketAddress;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address);
    }
    *bound = ntohs(socketAddress.sin_port);
    return fd;
}

int connectToBackend(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// No read on a relayed connection may hang a test.
void limitWaits(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

TestCertificate TestCertificate::make(const std::filesystem::path& folder) {
    TestCertificate made{folder / "loopback-cert.pem", folder / "loopback-key.pem"};
    auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                   "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost -keyout " +
                   made.key.string() + " -out " + made.certificate.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

struct TlsRelay::Context {
    SSL_CTX* ctx = nullptr;
    ~Context() { SSL_CTX_free(ctx); }
};

TlsRelay::TlsRelay(const TestCertificate& certificate, std::uint16_t backendPort, std::string address,
                   std::chrono::seconds lifetime)
    : context_(std::make_unique<Context>()), backendPort_(backendPort), address_(std::move(address)) {
    std::signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the test process
    context_->ctx = SSL_CTX_new(TLS_server_method());
    if (!context_->ctx || SSL_CTX_use_certificate_chain_file(context_->ctx, certificate.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_->ctx, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the test certificate cannot be used");
    listenFd_ = listenOn(address_, 0, &port_);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("pipe failed");
    }
    acceptThread_ =
        std::thread([this, deadline = std::chrono::steady_clock::now() + lifetime] { acceptLoop(deadline); });
}

TlsRelay::~TlsRelay() {
    stop();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

std::string TlsRelay::baseUrl() const { return "https://" + address_ + ":" + std::to_string(port_); }

void TlsRelay::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    char wake = 1;
    [[maybe_unused]] auto ignored = ::write(wakePipe_[1], &wake, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& thread : threads)
        thread.join();
}

void TlsRelay::acceptLoop(std::chrono::steady_clock::time_point deadline) {
    while (!stopping_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(entries, 2, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
        if (entries[1].revents != 0) break;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        connections_.emplace_back([this, fd] { relay(fd); });
    }
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_)
        ::shutdown(fd, SHUT_RDWR);
}

void TlsRelay::relay(int client) {
    limitWaits(client);
    int backend = connectToBackend(backendPort_);
    {
        std::lock_guard lock(mutex_);
        openFds_.push_back(client);
        if (backend >= 0) openFds_.push_back(backend);
    }
    SSL* ssl = SSL_new(context_->ctx);
    bool clean = false;
    if (ssl && backend >= 0 && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1) {
        char buffer[16384];
        while (!stopping_) {
            pollfd entries[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && ::poll(entries, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || entries[0].revents != 0) {
                int count = SSL_read(ssl, buffer, sizeof buffer);
                if (count <= 0 || !sendAll(backend, buffer, static_cast<std::size_t>(count))) break; // client gone
            }
            if (entries[1].revents != 0) {
                auto count = ::recv(backend, buffer, sizeof buffer, 0);
                if (count <= 0) { // the server has answered: end the TLS stream properly
                    clean = true;
                    break;
                }
                if (SSL_write(ssl, buffer, static_cast<int>(count)) <= 0) break;
            }
        }
        if (clean) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ERR_clear_error();
    {
        std::lock_guard lock(mutex_);
        std::erase(openFds_, client);
        std::erase(openFds_, backend);
    }
    if (backend >= 0) ::close(backend);
    ::close(client);
}

} // namespace testsupport
