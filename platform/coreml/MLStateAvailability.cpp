/*
 * Keeps one process-wide atomic flag, initially on. An override swaps its value in and later
 * restores the one it found, so nested overrides must end in reverse order.
 */
#include "platform/coreml/MLStateAvailability.hpp"

#include <atomic>

namespace platform::coreml {
namespace {

std::atomic<bool>& available() {
    static std::atomic<bool> flag{true};
    return flag;
}

} // namespace

bool MLStateAvailability::isAvailable() { return available().load(); }

MLStateAvailability::ScopedOverride::ScopedOverride(bool isAvailable) : previous_(available().exchange(isAvailable)) {}

MLStateAvailability::ScopedOverride::~ScopedOverride() { available().store(previous_); }

} // namespace platform::coreml
