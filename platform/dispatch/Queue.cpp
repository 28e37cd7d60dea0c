#include "platform/dispatch/Queue.hpp"

#include "platform/dispatch/SerialQueue.hpp"

#include <atomic>
#include <thread>

namespace platform::dispatch {
namespace {

std::atomic<std::shared_ptr<Queue>>& installedMain() {
    static std::atomic<std::shared_ptr<Queue>> queue{nullptr};
    return queue;
}

} // namespace

Queue& mainQueue() {
    static SerialQueue fallback("main");
    auto installed = installedMain().load();
    return installed ? *installed : fallback;
}

void installMainQueue(std::shared_ptr<Queue> queue) { installedMain().store(std::move(queue)); }

Queue& globalQueue() {
    static SerialQueue queue("global", std::max(2u, std::thread::hardware_concurrency()));
    return queue;
}

} // namespace platform::dispatch
