/*
 * Hands out stretches of memory from a list of heap blocks by moving each block's fill mark
 * forward. A request goes to the first block with room, and a new block is added when none has it.
 * Giving memory back only lowers marks: to zero in a reset, or to the marks a scope noted at its
 * start. No block is freed before the Scratch ends, so pointers stay valid when the list grows.
 */
#include "platform/coreml/mlprogram/Scratch.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace platform::coreml::mlprogram {
namespace {

constexpr std::size_t alignment = 64;
constexpr std::size_t smallestBlock = std::size_t{1} << 16;

std::size_t roundUp(std::size_t bytes) { return (bytes + alignment - 1) / alignment * alignment; }

} // namespace

void Scratch::reset() {
    for (auto& block : blocks_)
        block.used = 0;
}

Scratch::Scope::Scope(Scratch& scratch) : scratch_(scratch) {
    for (const auto& block : scratch_.blocks_)
        used_.push_back(block.used);
}

Scratch::Scope::~Scope() {
    // Blocks added during the scope have no saved mark and go back to empty.
    for (std::size_t i = 0; i < scratch_.blocks_.size(); ++i)
        scratch_.blocks_[i].used = i < used_.size() ? used_[i] : 0;
}

std::size_t Scratch::inUse() const {
    std::size_t total = 0;
    for (const auto& block : blocks_)
        total += block.used;
    return total;
}

void* Scratch::allocateBytes(std::size_t bytes) {
    // Testing bytes first keeps limit_ - bytes from wrapping.
    if (bytes > limit_ || inUse() > limit_ - bytes) {
        throw makeMLModelError(MLModelErrorCode::generic, "An operation needs " + std::to_string(bytes) +
                                                              " bytes of working memory, more than the " +
                                                              std::to_string(limit_) + " bytes allowed.");
    }
    // A request for zero bytes still takes 64, so it gets an address of its own.
    const auto wanted = roundUp(std::max<std::size_t>(bytes, 1));
    for (auto& block : blocks_) {
        const auto start = reinterpret_cast<std::uintptr_t>(block.memory.get());
        // Rounds the address, not the offset, as a block may itself start off a 64-byte boundary.
        const auto aligned = roundUp(start + block.used) - start;
        if (aligned + wanted <= block.size) {
            block.used = aligned + wanted;
            return block.memory.get() + aligned;
        }
    }
    // The extra alignment bytes cover the gap before the first aligned address, so the request
    // surely fits.
    const auto size = std::max({wanted + alignment, smallestBlock, blocks_.empty() ? 0 : blocks_.back().size * 2});
    Block block{std::make_unique_for_overwrite<std::byte[]>(size), size, 0};
    const auto start = reinterpret_cast<std::uintptr_t>(block.memory.get());
    const auto aligned = roundUp(start) - start;
    block.used = aligned + wanted;
    void* memory = block.memory.get() + aligned;
    blocks_.push_back(std::move(block));
    return memory;
}

} // namespace platform::coreml::mlprogram
