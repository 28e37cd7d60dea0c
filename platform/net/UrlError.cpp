/*
 * Builds the errors of the URL domain and recognises the one that means a cancelled transfer.
 * urlError() takes its text from a fixed table of codes, while isUrlCancellation() compares only
 * domain and code, so rewording a description does not affect the check.
 */
#include "platform/net/UrlError.hpp"

namespace platform::net {
namespace {

const char* descriptionFor(int code) {
    switch (code) {
    case UrlErrorCode::cancelled: return "cancelled";
    case UrlErrorCode::badURL: return "bad URL";
    case UrlErrorCode::timedOut: return "The request timed out.";
    case UrlErrorCode::unsupportedURL: return "unsupported URL";
    case UrlErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case UrlErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case UrlErrorCode::networkConnectionLost: return "The network connection was lost.";
    case UrlErrorCode::dnsLookupFailed: return "The DNS lookup failed.";
    case UrlErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
    case UrlErrorCode::resourceUnavailable: return "resource unavailable";
    case UrlErrorCode::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case UrlErrorCode::badServerResponse: return "bad server response";
    case UrlErrorCode::cannotDecodeContentData: return "cannot decode raw data";
    case UrlErrorCode::dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case UrlErrorCode::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case UrlErrorCode::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case UrlErrorCode::cannotCreateFile: return "cannot create file";
    case UrlErrorCode::cannotWriteToFile: return "cannot write to file";
    // A code without a text here still makes an error: urlError() then leaves the description out.
    default: return nullptr;
    }
}

} // namespace

PlatformError urlError(int code, const std::string& failingUrl) {
    PlatformError::UserInfo info;
    if (const char* description = descriptionFor(code)) info[ErrorKey::localizedDescription] = description;
    // With no address given the key is absent rather than present and empty.
    if (!failingUrl.empty()) info[ErrorKey::url] = failingUrl;
    return PlatformError(ErrorDomain::url, code, std::move(info));
}

bool isUrlCancellation(const std::exception_ptr& error) {
    // Has to come first, as rethrowing a null exception_ptr is undefined behaviour.
    if (!error) return false;
    // An exception_ptr cannot be inspected directly, so the error is thrown again and caught here
    // by type. Exceptions of other types count as not cancelled, and none of them leaves the
    // function.
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.is(ErrorDomain::url, UrlErrorCode::cancelled);
    } catch (...) {
        return false;
    }
}

} // namespace platform::net
