#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The listening side of the tests' loopback servers: a TCP socket on an ephemeral port of
// `address` (any 127.x.y.z), an accepting thread, and one thread per connection that runs
// `serve` with the connection's descriptor (closed once `serve` returns). Past `lifetime`, or
// at stop(), it stops accepting, shuts every connection it knows down and joins the threads,
// so a broken test cannot hang. Its owner keeps it as its last member, so that it stops before
// anything `serve` uses goes away. Safe from any thread.
class LoopbackListener {
public:
    using Serve = std::function<void(int fd)>;

    // Throws std::runtime_error when it cannot listen on `address`.
    LoopbackListener(std::string address, std::chrono::seconds lifetime, Serve serve);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    bool isStopping() const { return stopping_.load(); }
    const std::atomic<bool>& stopping() const { return stopping_; }
    // Waits `duration`, cut short when the listener stops; false when it stopped.
    bool pause(std::chrono::milliseconds duration);
    // Another descriptor of a connection (a relay's side to its backend), shut down at stop().
    void track(int fd);
    void untrack(int fd);

    void stop();

private:
    void acceptLoop(std::chrono::steady_clock::time_point deadline);
    void run(int fd);
    void shutDownAll(); // with mutex_ held

    std::string address_;
    Serve serve_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<int> openFds_;           // guarded by mutex_
    std::list<std::thread> connections_; // guarded by mutex_
    std::thread acceptThread_;
};

} // namespace testsupport
