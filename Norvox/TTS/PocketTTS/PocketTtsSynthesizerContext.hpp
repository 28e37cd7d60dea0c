#pragma once

#include <utility>

namespace norvox {

class PocketTtsModelStore;

namespace PocketTtsSynthesizer {

// The model store a synthesis finds its loaded models in. A default context is bound to no
// store; withModelStore() is the only way to bind one, for exactly the duration of one
// operation. Work that outlives the operation (a frame producer, a session) takes its own
// references to the models and never reads the context again. Not copyable; thread-safe to read.
class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The bound store; null outside withModelStore().
    PocketTtsModelStore* modelStore() const { return modelStore_; }

    template <class Operation> friend decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation);

private:
    explicit Context(PocketTtsModelStore& store) : modelStore_(&store) {}
    PocketTtsModelStore* modelStore_ = nullptr;
};

// Runs `operation(context)` with `store` bound and returns its result; errors pass through.
template <class Operation> decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    const Context context(store);
    return std::forward<Operation>(operation)(context);
}

} // namespace PocketTtsSynthesizer
} // namespace norvox
