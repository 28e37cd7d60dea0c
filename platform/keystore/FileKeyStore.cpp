#include "platform/keystore/FileKeyStore.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <unistd.h>

namespace platform::keystore {
namespace {

// Items are keys and small secrets; a larger file is not one of them.
constexpr std::uint64_t maximumItemBytes = 1 << 20;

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

bool FileKeyStore::folderIsPrivate() const {
    const auto folder = files_.status(folder_, files::FollowLinks::yes);
    if (!folder) throw PlatformError(ErrorDomain::posix, ENOENT);
    return folder->type == files::FileType::directory && folder->owner == host::effectiveUserId() &&
           (folder->permissions & 0022) == 0;
}

KeyStore::ReadResult FileKeyStore::read(const std::string& service, const std::string& account) {
    try {
        if (!folderIsPrivate()) return {KeyStoreStatus::io, std::nullopt};
        // Opened without following a link and without waiting on a FIFO, then judged by what
        // was opened, so nothing can be swapped in between the check and the read.
        auto file = files_.open(itemPath(service, account),
                                {.access = files::Access::read, .noFollow = true, .nonBlocking = true});
        const auto status = file->status();
        if (status.type != files::FileType::regular || status.owner != host::effectiveUserId() ||
            (status.permissions & 07177) != 0 || status.size > maximumItemBytes) {
            return {KeyStoreStatus::io, std::nullopt};
        }
        std::vector<std::uint8_t> data(static_cast<std::size_t>(status.size));
        data.resize(file->read(std::as_writable_bytes(std::span(data))));
        return {KeyStoreStatus::success, std::move(data)};
    } catch (const PlatformError& e) {
        if (e.is(ErrorDomain::posix, ENOENT)) return {KeyStoreStatus::itemNotFound, std::nullopt};
        return {KeyStoreStatus::io, std::nullopt};
    }
}

int FileKeyStore::add(const KeyItem& item) {
    auto target = itemPath(item.service, item.account);
    auto staged = folder_ / ("." + Uuid::random().string() + ".new");
    try {
        files::createDirectories(files_, folder_, 0700);
        files::writeAtomically(files_, staged, std::as_bytes(std::span(item.data)), 0600);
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
