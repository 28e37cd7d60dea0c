#pragma once

#include "platform/net/HttpResponse.hpp"

#include <cstddef>
#include <exception>
#include <span>

namespace platform::net {

class DataTask;

enum class ResponseDisposition { allow, cancel };

// Receives the events of one data task, one at a time and in order, on the task's own worker
// thread: the final response (after redirects), each chunk of its body as it arrives, then
// exactly one completion. Answering `cancel` to the response ends the task with the URL
// error "cancelled". An exception thrown by a callback ends the task and becomes its
// completion error (it never reaches the transfer library).
class DataDelegate {
public:
    virtual ~DataDelegate() = default;
    virtual ResponseDisposition didReceiveResponse(DataTask& task, const HttpResponse& response) = 0;
    virtual void didReceiveData(DataTask& task, std::span<const std::byte> data) = 0;
    // `error` is empty on success; otherwise a platform::PlatformError in the URL domain
    // (cancelled -999, timed out -1001, ...) or the exception a callback threw.
    virtual void didComplete(DataTask& task, std::exception_ptr error) = 0;
};

} // namespace platform::net
