#include "tests/Lextide/AllocationMeter.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t allocatedOnThisThread = 0;

void* allocate(std::size_t size) {
    allocatedOnThisThread += size;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

// The executable's operator new and delete: malloc and free, with a count per thread. The array
// and sized forms of the standard library forward to these.
void* operator new(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace lextide::testing {

AllocationMeter::AllocationMeter() : start_(allocatedOnThisThread) {}

std::size_t AllocationMeter::bytes() const { return allocatedOnThisThread - start_; }

} // namespace lextide::testing
