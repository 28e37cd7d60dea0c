#include "platform/keystore/FileKeyStore.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <unistd.h>

namespace platform::keystore {
namespace {

// Keeps letters, digits, '.', '_' and '-'; every other byte becomes %XX, so any service or
// account names one plain file and two different pairs never share one.
std::string encodeName(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

} // namespace

std::filesystem::path FileKeyStore::itemPath(const std::string& service, const std::string& account) const {
    // "." and ".." would name folders; the suffix keeps every name a plain file.
    return folder_ / (encodeName(service) + "%23" + encodeName(account) + ".key");
}

std::optional<std::filesystem::path> FileKeyStore::fileOf(const std::string& service,
                                                          const std::string& account) const {
    auto path = itemPath(service, account);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

KeyStore::ReadResult FileKeyStore::read(const std::string& service, const std::string& account) {
    try {
        return {KeyStoreStatus::success, files::readAll(itemPath(service, account))};
    } catch (const PlatformError& e) {
        if (e.is(ErrorDomain::posix, ENOENT)) return {KeyStoreStatus::itemNotFound, std::nullopt};
        return {KeyStoreStatus::io, std::nullopt};
    }
}

int FileKeyStore::add(const KeyItem& item) {
    auto target = itemPath(item.service, item.account);
    auto staged = folder_ / ("." + Uuid::random().string() + ".new");
    try {
        files::createDirectories(folder_, 0700);
        files::writeAtomically(staged, std::as_bytes(std::span(item.data)), 0600);
    } catch (const PlatformError&) {
        return KeyStoreStatus::io;
    }
    // link() publishes the whole file under its name only if that name is still free.
    int linked = ::link(staged.c_str(), target.c_str());
    int error = errno;
    ::unlink(staged.c_str());
    if (linked == 0) return KeyStoreStatus::success;
    return error == EEXIST ? KeyStoreStatus::duplicateItem : KeyStoreStatus::io;
}

} // namespace platform::keystore
