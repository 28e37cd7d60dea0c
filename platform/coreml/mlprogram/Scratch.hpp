#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::coreml::mlprogram {

// Temporary memory for one kernel run (column buffers, widened weight blocks, transposed copies),
// reused from call to call: reset() makes all of it free again, and blocks grow to the largest
// run they served. Memory is 64-byte aligned and not cleared. Not guarded: one thread uses a
// Scratch at a time (a kernel hands parts of one allocation to its parallel parts).
class Scratch {
public:
    // `limit` bytes at most may be in use at once; asking for more throws PlatformError
    // (MLModelErrorDomain, generic) instead of allocating.
    explicit Scratch(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    template <class T> T* allocate(std::size_t count) { return static_cast<T*>(allocateBytes(count * sizeof(T))); }
    void reset();

    // Gives back, when it ends, everything allocated while it lived (for work repeated in a loop).
    class Scope {
    public:
        explicit Scope(Scratch& scratch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Scratch& scratch_;
        std::vector<std::size_t> used_;
    };

private:
    void* allocateBytes(std::size_t bytes);

    struct Block {
        std::unique_ptr<std::byte[]> memory;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    std::size_t inUse() const;

    std::size_t limit_;
    std::vector<Block> blocks_;
};

} // namespace platform::coreml::mlprogram
