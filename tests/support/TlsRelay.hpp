#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
             std::chrono::seconds lifetime = std::chrono::seconds(60));
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://<address>:<port>", no trailing slash.
    std::string baseUrl() const;

    void stop();

private:
    struct Context;
    void acceptLoop(std::chrono::steady_clock::time_point deadline);
    void relay(int client);

    std::unique_ptr<Context> context_;
    std::uint16_t backendPort_;
    std::string address_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> openFds_;           // guarded by mutex_
    std::list<std::thread> connections_; // guarded by mutex_
    std::thread acceptThread_;
};

} // namespace testsupport
