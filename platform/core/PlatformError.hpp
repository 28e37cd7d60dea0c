#pragma once

#include "platform/core/LocalizedError.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Error domains, named as the classifiers of the system know them.
namespace ErrorDomain {
inline constexpr const char* posix = "NSPOSIXErrorDomain";
inline constexpr const char* cocoa = "NSCocoaErrorDomain";
inline constexpr const char* url = "NSURLErrorDomain";
} // namespace ErrorDomain

// Codes of the file domain that callers test for.
namespace CocoaErrorCode {
inline constexpr int fileNoSuchFile = 4;
inline constexpr int fileReadCorruptFile = 259;
inline constexpr int fileReadNoSuchFile = 260;
inline constexpr int fileWriteUnknown = 512;
inline constexpr int userCancelled = 3072;
inline constexpr int propertyListReadCorrupt = 3840; // JSON text that does not parse
} // namespace CocoaErrorCode

// Codes of the URL-loading domain; the download layer maps transport failures onto them.
namespace UrlErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int dnsLookupFailed = -1006;
inline constexpr int httpTooManyRedirects = -1007;
inline constexpr int resourceUnavailable = -1008;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int badServerResponse = -1011;
inline constexpr int userCancelledAuthentication = -1012;
inline constexpr int cannotDecodeContentData = -1016;
inline constexpr int cannotParseResponse = -1017;
inline constexpr int internationalRoamingOff = -1018;
inline constexpr int callIsActive = -1019;
inline constexpr int dataNotAllowed = -1020;
inline constexpr int dataLengthExceedsMaximum = -1103;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int cannotCreateFile = -3000;
inline constexpr int cannotWriteToFile = -3003;
} // namespace UrlErrorCode

// Keys of the user-info dictionary.
namespace ErrorKey {
inline constexpr const char* localizedDescription = "NSLocalizedDescription";
inline constexpr const char* filePath = "NSFilePath";
inline constexpr const char* url = "NSErrorFailingURLStringKey";
} // namespace ErrorKey

// A failure of the platform layer: a domain, a code, a user-info dictionary and an
// optional underlying error. what() is the localized description: the user-info entry
// "NSLocalizedDescription" when present, otherwise a generic text naming domain and code.
class PlatformError : public LocalizedError {
public:
    using UserInfo = std::map<std::string, std::string>;

    PlatformError(std::string domain, int code, UserInfo userInfo = {},
                  std::shared_ptr<const PlatformError> underlying = nullptr);

    // errno-based failure, with the path it concerns when there is one.
    static PlatformError posix(int errnoValue, const std::string& path = {});
    // The same with this system's own `description` of the refusal in place of the errno's
    // text, followed by ": " and the path.
    static PlatformError posix(int errnoValue, const std::string& path, const std::string& description);
    static PlatformError cocoa(int code, const std::string& description, const std::string& path = {});
    static PlatformError url(int code, const std::string& description, const std::string& failingUrl = {});

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }
    std::optional<std::string> userInfoValue(const std::string& key) const;
    const std::shared_ptr<const PlatformError>& underlying() const { return underlying_; }

    bool is(const std::string& domain, int code) const { return domain_ == domain && code_ == code; }

private:
    std::string domain_;
    int code_;
    UserInfo userInfo_;
    std::shared_ptr<const PlatformError> underlying_;
};

} // namespace platform
