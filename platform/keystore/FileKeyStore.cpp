#include "platform/keystore/FileKeyStore.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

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

std::string octal(mode_t permissions) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(permissions & 07777));
    return text;
}

// Why an item or folder of this status may not hold a trusted key; nothing when it may. The
// folder must be the user's and closed to writers other than the user, the file also closed to
// readers and never executable.
std::optional<std::string> untrusted(const files::FileStatus& status, files::FileType type, mode_t refusedBits,
                                     const char* what, const char* rule) {
    const auto user = host::effectiveUserId();
    if (status.type != type) {
        return std::string(what) + (type == files::FileType::directory ? " is not a folder" : " is not a regular file");
    }
    if (status.owner != user) {
        return std::string(what) + " belongs to user " + std::to_string(status.owner) + ", not to this user (" +
               std::to_string(user) + ")";
    }
    if ((status.permissions & refusedBits) != 0) {
        return std::string(what) + " has permissions " + octal(status.permissions) + " (" + rule + ")";
    }
    return std::nullopt;
}

// ".<UUID>.new": a complete item staged by an earlier version, which a kill could leave as a
// second link to the item. No writer stages under such a name any more.
bool isFormerStagingName(const std::string& name) {
    constexpr std::string_view suffix = ".new";
    return name.size() == 1 + 36 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
           Uuid::parse(std::string_view(name).substr(1, 36));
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

std::optional<std::string> FileKeyStore::folderRefusal() const {
    const auto folder = files_.status(folder_, files::FollowLinks::yes);
    if (!folder) throw PlatformError(ErrorDomain::posix, ENOENT);
    if (auto why = untrusted(*folder, files::FileType::directory, 0022, "the key folder",
                                 "only its owner may write it")) {
        return *why + ": " + folder_.string();
    }
    return std::nullopt;
}

KeyStore::ReadResult FileKeyStore::read(const std::string& service, const std::string& account) {
    const auto path = itemPath(service, account);
    try {
        if (auto why = folderRefusal()) return {KeyStoreStatus::io, std::nullopt, *why};
        removeAbandonedStaging();
        // Opened without following a link and without waiting on a FIFO, then judged by what
        // was opened, so nothing can be swapped in between the check and the read.
        auto file = files_.open(path, {.access = files::Access::read, .noFollow = true, .nonBlocking = true});
        const auto status = file->status();
        if (auto why = untrusted(status, files::FileType::regular, 07177, "the key file",
                                 "only its owner may read or write it, and nobody run it")) {
            return {KeyStoreStatus::io, std::nullopt, *why + ": " + path.string()};
        }
        if (status.size > maximumItemBytes) {
            return {KeyStoreStatus::io, std::nullopt,
                    "the key file is larger than " + std::to_string(maximumItemBytes) + " bytes: " + path.string()};
        }
        std::vector<std::uint8_t> data(static_cast<std::size_t>(status.size));
        data.resize(file->read(std::as_writable_bytes(std::span(data))));
        return {KeyStoreStatus::success, std::move(data), {}};
    } catch (const PlatformError& e) {
        if (e.is(ErrorDomain::posix, ENOENT)) return {KeyStoreStatus::itemNotFound, std::nullopt, {}};
        if (e.is(ErrorDomain::posix, ELOOP)) {
            return {KeyStoreStatus::io, std::nullopt, "the key file is a symbolic link, not followed: " + path.string()};
        }
        return {KeyStoreStatus::io, std::nullopt, "the key file could not be read: " + std::string(e.what())};
    }
}

int FileKeyStore::add(const KeyItem& item) {
    auto target = itemPath(item.service, item.account);
    try {
        files::createDirectories(files_, folder_, 0700);
        removeAbandonedStaging();
        // Staged as a temporary file, locked while it lives, then linked to its name only if
        // that name is still free.
        files::TemporaryFile staged(files_, target, 0600);
        staged.write(std::as_bytes(std::span(item.data)));
        staged.commitAsNew();
        return KeyStoreStatus::success;
    } catch (const PlatformError& e) {
        return e.is(ErrorDomain::posix, EEXIST) ? KeyStoreStatus::duplicateItem : KeyStoreStatus::io;
    }
}

void FileKeyStore::removeAbandonedStaging() const {
    try {
        files::TemporaryFile::removeAbandoned(files_, folder_, [](const std::string& target) {
            // Item files, and the ".<UUID>.new" names items were once staged under.
            return target.ends_with(".key") || isFormerStagingName(target);
        });
        for (const auto& path : files_.list(folder_)) {
            if (isFormerStagingName(path.filename().string())) files_.remove(path);
        }
    } catch (const PlatformError&) {
        // Left for the next start; none of them is read as an item.
    }
}

} // namespace platform::keystore
