#include "platform/crypto/Hasher.hpp"

#include "platform/core/PlatformError.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/OpenSslFailure.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;

void Hasher::update(ByteView bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) throwOpenSslFailure("digest update");
}

std::size_t Hasher::digestSize() const { return static_cast<std::size_t>(EVP_MD_get_size(state_->md)); }

void Hasher::finalize(std::span<std::uint8_t> digest) {
    if (digest.size() != digestSize()) throw CryptoError(CryptoError::Case::library, "digest buffer size");
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &written) != 1) throwOpenSslFailure("digest final");
    state_->restart();
}

void Hasher::updateFromFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno, path.string());
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    std::vector<std::uint8_t> chunk(1 << 20);
    for (;;) {
        ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::posix(errno, path.string());
        }
        if (got == 0) return;
        update(ByteView(chunk.data(), static_cast<std::size_t>(got)));
    }
}

} // namespace platform::crypto
