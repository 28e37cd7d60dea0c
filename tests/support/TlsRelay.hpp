#pragma once

#include "tests/support/LoopbackListener.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

// A self-signed certificate for the loopback names 127.0.0.1, 127.0.0.2 and localhost, made
// with the openssl tool into a folder of the test. Clients trust it explicitly.
struct TestCertificate {
    std::filesystem::path certificate; // PEM
    std::filesystem::path key;         // PEM

    static TestCertificate make(const std::filesystem::path& folder);
};

// HTTPS in front of a plain loopback server: accepts TLS connections on `address` (any
// 127.x.y.z) and relays each one, byte for byte, to the server on 127.0.0.1:`backendPort`.
// A server that ends its answer ends the TLS connection cleanly; a client that goes away
// closes the server's connection. Stops by itself after `lifetime`. Safe from any thread.
class TlsRelay {
public:
    TlsRelay(const TestCertificate& certificate, std::uint16_t backendPort, std::string address = "127.0.0.1",
             std::chrono::seconds lifetime = std::chrono::seconds(300));
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "https://<address>:<port>", no trailing slash.
    std::string baseUrl() const;

    void stop() { listener_.stop(); }

private:
    struct Context;
    // The server side of TLS with the certificate, checked before anything is accepted.
    static std::unique_ptr<Context> serverContext(const TestCertificate& certificate);
    void relay(int client);

    std::unique_ptr<Context> context_;
    std::uint16_t backendPort_;
    LoopbackListener listener_; // last: it stops before the members its connections use go away
};

} // namespace testsupport
