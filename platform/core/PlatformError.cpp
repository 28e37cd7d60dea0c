/*
 * Builds errors whose text is fixed at construction, and turns thrown values back into text. The
 * posix, cocoa and url factories fill a user-info map with the description and, when given, the
 * path or URL. The constructor passes that map through describeFrom, and the result becomes
 * what(), which the describe overloads return.
 */
#include "platform/core/PlatformError.hpp"

#include <cstring>

namespace platform {
namespace {

std::string describeFrom(const std::string& domain, int code, const PlatformError::UserInfo& userInfo) {
    if (auto it = userInfo.find(ErrorKey::localizedDescription); it != userInfo.end()) {
        return it->second;
    }
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

} // namespace

// The base is initialised before the members, so describeFrom reads `domain` and `userInfo` before
// they are moved from.
PlatformError::PlatformError(std::string domain, int code, UserInfo userInfo,
                             std::shared_ptr<const PlatformError> underlying)
    : LocalizedError(describeFrom(domain, code, userInfo)),
      domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)),
      underlying_(std::move(underlying)) {}

PlatformError PlatformError::posix(int errnoValue, const std::string& path) {
    return posix(errnoValue, path, std::strerror(errnoValue));
}

// The path goes into the text as well as the map: "/a" with the description "refused" reads
// "refused: /a".
PlatformError PlatformError::posix(int errnoValue, const std::string& path, const std::string& description) {
    UserInfo info;
    std::string text = description;
    if (!path.empty()) {
        info[ErrorKey::filePath] = path;
        text += ": " + path;
    }
    info[ErrorKey::localizedDescription] = text;
    return PlatformError(ErrorDomain::posix, errnoValue, std::move(info));
}

// Unlike posix, this leaves the path out of the text; it is kept under ErrorKey::filePath.
PlatformError PlatformError::cocoa(int code, const std::string& description, const std::string& path) {
    UserInfo info{{ErrorKey::localizedDescription, description}};
    if (!path.empty()) info[ErrorKey::filePath] = path;
    return PlatformError(ErrorDomain::cocoa, code, std::move(info));
}

PlatformError PlatformError::url(int code, const std::string& description, const std::string& failingUrl) {
    UserInfo info{{ErrorKey::localizedDescription, description}};
    if (!failingUrl.empty()) info[ErrorKey::url] = failingUrl;
    return PlatformError(ErrorDomain::url, code, std::move(info));
}

std::optional<std::string> PlatformError::userInfoValue(const std::string& key) const {
    if (auto it = userInfo_.find(key); it != userInfo_.end()) return it->second;
    return std::nullopt;
}

std::string describe(const std::exception& error) { return error.what(); }

std::string describe(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so it is answered with an empty text first.
    if (!error) return {};
    try {
        // Rethrowing is how the object behind an exception_ptr is reached; a value not derived
        // from std::exception gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace platform
