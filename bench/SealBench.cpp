// Throughput of sealing and opening envelopes, and of the bare AES-256-GCM underneath, for the
// payload sizes of history records (1 KiB), short drafts (1 MiB) and long drafts (16 MiB).
// seal_vs_openssl.sh sets the figures beside `openssl speed -evp aes-256-gcm`.
#include "ParlixShell/Sealed/Secrets.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/AesGcm.hpp"
#include "platform/crypto/SymmetricKey.hpp"
#include "platform/keystore/MemoryKeyStore.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

using platform::crypto::Bytes;

const platform::Uuid benchId = platform::Uuid::random();

// Envelopes whose master key comes from memory, so the figures hold no key-store cost, under a
// private root in a temporary folder, so the benchmark leaves nothing in the user's data.
class MemoryEnvelopes {
public:
    MemoryEnvelopes()
        : root_(makeRoot()), secrets_({.keyStore = std::make_shared<platform::keystore::MemoryKeyStore>(),
                                       .privateRoot = root_ / "private"}) {}
    ~MemoryEnvelopes() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const parlix::Secrets& secrets() const { return secrets_; }

private:
    static std::filesystem::path makeRoot() {
        std::string pattern = (platform::paths::temporaryDirectory() / "bench-seal-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder for the benchmark");
        return pattern;
    }

    std::filesystem::path root_;
    parlix::Secrets secrets_;
};

const parlix::Secrets& memorySecrets() {
    static MemoryEnvelopes envelopes;
    return envelopes.secrets();
}

void BM_AesGcmSeal(benchmark::State& state) {
    auto key = platform::crypto::SymmetricKey::random();
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::crypto::AesGcm::seal(payload, key));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EnvelopeSeal(benchmark::State& state) {
    const auto& secrets = memorySecrets();
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(secrets.seal(payload, "draft", benchId));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EnvelopeOpen(benchmark::State& state) {
    const auto& secrets = memorySecrets();
    Bytes envelope = secrets.seal(Bytes(static_cast<std::size_t>(state.range(0)), 0x5A), "draft", benchId);
    for (auto _ : state)
        benchmark::DoNotOptimize(secrets.open(envelope, "draft", benchId));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_AesGcmSeal)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_EnvelopeSeal)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_EnvelopeOpen)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);
