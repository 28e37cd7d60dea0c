#include "platform/dispatch/SerialQueue.hpp"

#include <algorithm>
#include <future>

namespace platform::dispatch {
namespace {

void runGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        // A failing block must not take the queue's thread down.
    }
}

thread_local const SerialQueue* currentQueue = nullptr;

} // namespace

SerialQueue::SerialQueue(std::string label, unsigned threads) : label_(std::move(label)) {
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void SerialQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::postAfter(double seconds, std::shared_ptr<WorkItem> item) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(clock().uptime() + std::max(0.0, seconds), std::move(item));
    }
    wake_.notify_all();
}

void SerialQueue::sync(std::function<void()> work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    post([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run() {
    currentQueue = this;
    std::unique_lock lock(mutex_);
    while (true) {
        // Move due delayed items to the ready list, in deadline order.
        double now = clock().uptime();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            auto item = delayed_.begin()->second;
            delayed_.erase(delayed_.begin());
            ready_.push_back([item] { item->perform(); });
        }
        if (!ready_.empty()) {
            auto work = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            runGuarded(work);
            lock.lock();
            continue;
        }
        if (stopping_) return;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            auto wait = std::chrono::duration<double>(delayed_.begin()->first - now);
            wake_.wait_for(lock, wait);
        }
    }
}

} // namespace platform::dispatch
