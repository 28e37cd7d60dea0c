#pragma once

#include <cstddef>

namespace platform::ctranslate2 {

// How a Translator sizes its pool of model replicas and their worker threads. Field names
// follow the engine's published configuration.
struct ReplicaPoolConfig {
    int num_threads_per_replica = 0; // worker threads of one replica; 0 lets the engine choose
    long max_queued_batches = 0;     // batches that may wait for a replica; 0 lets the engine choose
    int cpu_core_offset = -1;        // first CPU core to pin workers to; -1 pins nothing
};

} // namespace platform::ctranslate2
