#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::coreml::mlprogram {

// Settings of the ML Program runtime, given when its bundle format is registered.
struct MLProgramOptions {
    // Compute threads of each loaded model, the calling thread included; 0: one per core the
    // process may run on.
    int threads = 0;
    // Largest tensor a program may declare or make, in elements (a bigger one fails the load or
    // the prediction instead of allocating); an operation's working memory may reach 16 bytes
    // per such element.
    std::int64_t maximumTensorElements = std::int64_t{1} << 30;
    // Largest "model.mil" read, in bytes.
    std::uint64_t maximumProgramBytes = std::uint64_t{256} << 20;
    // Input shapes per loaded function whose plans (shapes, buffers) are kept, the most recent first.
    std::size_t plansPerFunction = 8;
};

} // namespace platform::coreml::mlprogram
