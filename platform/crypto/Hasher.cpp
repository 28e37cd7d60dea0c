/*
 * Runs SHA-1 or SHA-256 over OpenSSL's digest context, held in a heap-allocated State. The
 * constructor picks the digest and starts a message, update feeds it, and finalize writes the
 * result and restarts the context, so the object is ready for the next message. File hashing goes
 * through the same update.
 */
#include "platform/crypto/Hasher.hpp"

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/OpenSslFailure.hpp"

#include <array>
#include <openssl/evp.h>

namespace platform::crypto {

struct Hasher::State {
    const EVP_MD* md = nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

    void restart() {
        if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) throwOpenSslFailure("digest init");
    }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
    state_->md = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
    state_->restart();
}

Hasher::~Hasher() = default;
// A moved-from hasher holds no state, so it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;

void Hasher::update(ByteView bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) throwOpenSslFailure("digest update");
}

std::size_t Hasher::digestSize() const { return static_cast<std::size_t>(EVP_MD_get_size(state_->md)); }

void Hasher::finalize(std::span<std::uint8_t> digest) {
    // The size must match exactly, because OpenSSL writes the full digest without being told the
    // buffer's length.
    if (digest.size() != digestSize()) throw CryptoError(CryptoError::Case::library, "digest buffer size");
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &written) != 1) throwOpenSslFailure("digest final");
    state_->restart();
}

void Hasher::updateFromFile(files::FileSystem& files, const std::filesystem::path& path) {
    auto file = files.open(path, {.access = files::Access::read});
    std::vector<std::byte> chunk(1 << 20);
    for (;;) {
        const auto got = file->read(chunk);
        update(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), got));
        // A short read is taken as the end of the file. A file of exactly 2 MiB needs a third
        // read, which gets 0 bytes.
        if (got < chunk.size()) return;
    }
}

void Hasher::updateFromFile(const std::filesystem::path& path) { updateFromFile(files::FileSystem::standard(), path); }

} // namespace platform::crypto
