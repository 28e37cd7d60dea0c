#include "platform/dispatch/Queue.hpp"

#include "platform/core/Host.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <atomic>

namespace platform::dispatch {
namespace {

std::atomic<std::shared_ptr<Queue>>& installedMain() {
    static std::atomic<std::shared_ptr<Queue>> queue{nullptr};
    return queue;
}

} // namespace

Queue& mainQueue() {
    // The process-wide queues are never destroyed: work may still be running on their
    // threads while the process exits, and joining them then could hang the exit.
    static auto* fallback = new SerialQueue("main");
    auto installed = installedMain().load();
    return installed ? *installed : *fallback;
}

void installMainQueue(std::shared_ptr<Queue> queue) { installedMain().store(std::move(queue)); }

Queue& globalQueue() {
    static auto* queue = new SerialQueue("global", static_cast<unsigned>(std::max(2, host::usableProcessorCount())));
    return *queue;
}

} // namespace platform::dispatch
