/*
 * Runs an accept loop on one thread and a further thread per accepted connection. The stop flag is
 * raised under mutex_, so a new connection is either listed in time to be shut down or closed
 * unserved. stop() raises the flag, wakes and joins the accept thread, then joins the connection
 * threads without the lock, which run() needs in order to finish.
 */
#include "tests/support/LoopbackListener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

LoopbackListener::LoopbackListener(std::string address, std::chrono::seconds lifetime, Serve serve)
    : address_(std::move(address)), serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // Only dotted numeric addresses pass; a name such as "localhost" is refused.
    if (::inet_pton(AF_INET, address_.c_str(), &socketAddress.sin_addr) != 1) {
        ::close(listenFd_);
        throw std::runtime_error("not an IPv4 address: " + address_);
    }
    socklen_t length = sizeof socketAddress;
    // The port is still 0 here, so bind picks a free one and getsockname reads it back.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0 ||
        ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("cannot listen on " + address_);
    }
    port_ = ntohs(socketAddress.sin_port);
    acceptThread_ =
        std::thread([this, deadline = std::chrono::steady_clock::now() + lifetime] { acceptLoop(deadline); });
}

LoopbackListener::~LoopbackListener() {
    // The accept thread polls these descriptors, so it has to be joined before they are closed.
    stop();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

bool LoopbackListener::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The flag changes under the same mutex, so a stop cannot slip in between the test and the
    // wait.
    return !stopped_.wait_for(lock, duration, [&] { return isStopping(); });
}

void LoopbackListener::track(int fd) {
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    // The sweep in shutDownAll() may already be over, so a latecomer is shut down here.
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackListener::untrack(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(openFds_, fd);
}

void LoopbackListener::shutDownAll() {
    stopping_ = true;
    // Shutting down wakes threads blocked on the socket, yet leaves closing to the descriptor's
    // owner.
    for (int fd : openFds_)
        ::shutdown(fd, SHUT_RDWR);
    stopped_.notify_all();
}

void LoopbackListener::stop() {
    {
        std::lock_guard lock(mutex_);
        shutDownAll();
    }
    char wake = 1;
    // The accept loop leaves on this byte without reading it.
    [[maybe_unused]] auto ignored = ::write(wakePipe_[1], &wake, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Finished threads also stay in the list until this swap takes them out to be joined.
        threads.swap(connections_);
    }
    for (auto& thread : threads)
        thread.join();
}

void LoopbackListener::acceptLoop(std::chrono::steady_clock::time_point deadline) {
    while (!isStopping()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // Waits one second at most, which also keeps a long lifetime within poll's int range.
        if (::poll(entries, 2, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) continue;
        if (entries[1].revents != 0) break;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int noDelay = 1; // answers are written in pieces; do not hold them back for acknowledgements
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        std::lock_guard lock(mutex_);
        // Tested again under the lock, since a stop may have come between accept and here.
        if (isStopping()) {
            ::close(fd);
            break;
        }
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { run(fd); });
    }
    // Past its lifetime the listener ends every connection it still has.
    std::lock_guard lock(mutex_);
    shutDownAll();
}

void LoopbackListener::run(int fd) {
    try {
        serve_(fd);
    } catch (...) {
        // A failing connection only ends itself.
    }
    // Must precede the close: the system can reuse the number, and a later sweep would shut down a
    // stranger's socket.
    untrack(fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace testsupport
