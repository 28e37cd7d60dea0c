/*
 * Allocates the zeroed buffers of a state and hands them out by name under the state's lock.
 * Construction goes through make(), which pairs each description's name with a new buffer in the
 * same order; withMultiArray() then searches those pairs.
 */
#include "platform/coreml/MLState.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <cstring>
#include <new>

namespace platform::coreml {
namespace {

constexpr std::size_t bufferAlignment = 64;

// A zero-filled buffer with the declared strides.
std::shared_ptr<MLMultiArray> makeBuffer(const MLStateConstraint& constraint) {
    const auto span = MLMultiArray::storageSpan(constraint.bufferShape, constraint.strides);
    // At least one byte is requested, so a shape with no elements still gets real storage. A span
    // of 60 float16 elements takes 120 bytes.
    const auto bytes = std::max<std::size_t>(static_cast<std::size_t>(span) * elementSize(constraint.dataType), 1);
    void* storage = ::operator new (bytes, std::align_val_t{bufferAlignment}, std::nothrow);
    if (!storage) {
        throw makeMLModelError(MLModelErrorCode::generic,
                               "Failed to allocate " + std::to_string(bytes) + " bytes for a state buffer.");
    }
    std::memset(storage, 0, bytes);
    // Memory from the aligned operator new must go back through the aligned delete with the same
    // alignment.
    auto free = [](void* memory) { ::operator delete (memory, std::align_val_t{bufferAlignment}); };
    try {
        return std::make_shared<MLMultiArray>(storage, constraint.bufferShape, constraint.dataType, constraint.strides,
                                              free);
    } catch (...) {
        // When this throws, no array exists to own the storage, so it is released here before the
        // error goes on.
        free(storage);
        throw;
    }
}

} // namespace

MLState::MLState(std::vector<MLFeatureDescription> descriptions, Buffers buffers)
    : descriptions_(std::move(descriptions)), buffers_(std::move(buffers)) {}

std::shared_ptr<MLState> MLState::make(const std::vector<MLFeatureDescription>& descriptions) {
    Buffers buffers;
    // Every description must carry a stateConstraint, as it is dereferenced unchecked.
    for (const auto& description : descriptions)
        buffers.emplace_back(description.name, makeBuffer(*description.stateConstraint));
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<MLState>(new MLState(descriptions, std::move(buffers)));
}

void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) {
    // Held while body runs and released even if it throws. The mutex is not recursive, so body
    // must not call withMultiArray() on the same state.
    std::lock_guard guard(lock_);
    for (auto& [bufferName, buffer] : buffers_) {
        if (bufferName == name) {
            body(*buffer);
            return;
        }
    }
    throw makeMLModelError(MLModelErrorCode::parameters, "The state has no buffer named " + name + ".");
}

} // namespace platform::coreml
