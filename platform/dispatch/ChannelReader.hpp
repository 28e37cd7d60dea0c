#pragma once

#include "platform/core/CancellationError.hpp"
#include "platform/dispatch/Channel.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace platform::dispatch {

// The one reader of a Channel, as a handle: a cancelled read or the handle's destruction
// terminates the channel, so its producer learns through the termination handler that nobody
// reads any more. `owner` (optional) is kept until the channel has been terminated, then
// released: what produces the values may live in it. Move-only; one thread reads at a time.
template <class T> class ChannelReader {
public:
    ChannelReader() = default;
    explicit ChannelReader(std::shared_ptr<Channel<T>> channel, std::shared_ptr<void> owner = nullptr)
        : channel_(std::move(channel)), owner_(std::move(owner)) {}
    ChannelReader(ChannelReader&&) noexcept = default;
    ChannelReader& operator=(ChannelReader&& other) noexcept {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
            owner_ = std::move(other.owner_);
        }
        return *this;
    }
    ChannelReader(const ChannelReader&) = delete;
    ChannelReader& operator=(const ChannelReader&) = delete;
    ~ChannelReader() { release(); }

    // This reader, now also keeping `owner` (after any owner it had) until the channel is terminated.
    ChannelReader keeping(std::shared_ptr<void> owner) && {
        ChannelReader moved(std::move(*this));
        if (moved.owner_)
            owner = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(std::move(moved.owner_),
                                                                                              std::move(owner));
        moved.owner_ = std::move(owner);
        return moved;
    }

    // The next value; none at the normal end, and none (the channel terminated) when
    // `cancellation` fires first. The channel's error once it ended with one.
    std::optional<T> next(const CancellationToken& cancellation = CancellationToken::none()) {
        if (!channel_) return std::nullopt;
        try {
            return channel_->receive(cancellation);
        } catch (const CancellationError&) {
            if (!cancellation.isCancelled()) throw;
            channel_->terminate();
            return std::nullopt;
        }
    }

private:
    void release() {
        if (channel_) channel_->terminate();
        channel_.reset();
        owner_.reset();
    }

    std::shared_ptr<Channel<T>> channel_;
    std::shared_ptr<void> owner_;
};

} // namespace platform::dispatch
