/*
 * Puts TLS in front of a plain server on loopback. The constructor loads the certificate into an
 * SSL context, then starts a listener that hands an accepted client to relay(). That method opens
 * its own backend connection, does the handshake and copies bytes both ways until one side ends or
 * the listener is stopping. The context is shared by the connections, while the SSL object and the
 * backend socket belong to a single relay() call.
 */
#include "tests/support/TlsRelay.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Returns a connected socket that the caller must close, or -1 after closing a socket that could
// not connect.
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
    // Ten seconds bound a single receive or send, not the whole connection.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// send() may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// makes a closed peer an error result instead of a signal.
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
    // Clients match an IP address against subjectAltName, so the addresses are listed there.
    // -nodes leaves the key unencrypted, so loading it asks for no passphrase.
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

std::unique_ptr<TlsRelay::Context> TlsRelay::serverContext(const TestCertificate& certificate) {
    std::signal(SIGPIPE, SIG_IGN); // a client that goes away must not end the test process
    auto context = std::make_unique<TlsRelay::Context>();
    context->ctx = SSL_CTX_new(TLS_server_method());
    // The certificate goes first: OpenSSL then checks the key against it, so a pair that does not
    // match fails here.
    if (!context->ctx || SSL_CTX_use_certificate_chain_file(context->ctx, certificate.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context->ctx, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("the test certificate cannot be used");
    return context;
}

TlsRelay::TlsRelay(const TestCertificate& certificate, std::uint16_t backendPort, std::string address,
                   std::chrono::seconds lifetime)
    : context_(serverContext(certificate)), backendPort_(backendPort),
      listener_(std::move(address), lifetime, [this](int client) { relay(client); }) {}

TlsRelay::~TlsRelay() = default;

std::string TlsRelay::baseUrl() const { return "https://" + listener_.address() + ":" + std::to_string(port()); }

void TlsRelay::relay(int client) {
    limitWaits(client);
    int backend = connectToBackend(backendPort_);
    if (backend >= 0) listener_.track(backend);
    SSL* ssl = SSL_new(context_->ctx);
    bool clean = false;
    if (ssl && backend >= 0 && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1) {
        char buffer[16384];
        while (!listener_.isStopping()) {
            pollfd entries[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            // Bytes OpenSSL has already decrypted do not make the socket readable, so they are
            // asked for before polling. The 50 ms limit lets an idle connection notice
            // isStopping().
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
                // Without partial-write mode SSL_write sends the whole buffer or fails, so no loop
                // like sendAll() is needed.
                if (SSL_write(ssl, buffer, static_cast<int>(count)) <= 0) break;
            }
        }
        // The closing alert tells the client that the answer is complete and not cut off.
        if (clean) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    // The error queue belongs to the thread, so leftovers could distort a later connection's
    // results.
    ERR_clear_error();
    if (backend >= 0) {
        listener_.untrack(backend);
        ::close(backend);
    }
}

} // namespace testsupport
