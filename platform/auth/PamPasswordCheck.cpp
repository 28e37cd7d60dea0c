/*
 * Runs one PAM conversation per call, answering its prompts from a password held in memory instead
 * of asking anyone. A Session starts PAM in its constructor and ends it in its destructor, so each
 * early return in the methods below still closes the handle. verify() passes the password's
 * address through the Session to converse(), which PAM calls back while a step runs. The string
 * must therefore outlive the Session.
 */
#include "platform/auth/PamPasswordCheck.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>
#include <vector>

namespace platform::auth {
namespace {

// Answers every hidden-input prompt of the service with the password; a C callback, so it
// reports failures as PAM codes and never throws.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) noexcept {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    // Allocated with calloc because PAM releases the array and its strings with free(). The zero
    // fill leaves a null answer for skipped messages: an info text followed by a hidden prompt
    // gives a null and then a copy of the password.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    const auto* password = static_cast<const std::string*>(data);
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue; // info and error texts need no answer
        replies[i].resp = password ? strdup(password->c_str()) : nullptr;
        if (!replies[i].resp) {
            // Gives back the copies made so far, since PAM takes over the array only when the call
            // succeeds.
            for (int j = 0; j < i; ++j)
                std::free(replies[j].resp);
            std::free(replies);
            return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

class Session {
public:
    Session(const PamPasswordCheck::Options& options, const std::string& user, const std::string* password) {
        // PAM's data pointer is not const, hence the cast; converse() only reads through it.
        conversation_ = {&converse, const_cast<std::string*>(password)};
        const char* folder = options.configFolder.empty() ? nullptr : options.configFolder.c_str();
        status_ = pam_start_confdir(options.service.c_str(), user.c_str(), &conversation_, folder, &handle_);
    }
    ~Session() {
        if (handle_) pam_end(handle_, status_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Meaningful right after construction; run() later overwrites the same status.
    bool started() const { return status_ == PAM_SUCCESS; }
    // Runs one PAM step, keeping its status for pam_end.
    int run(int (*step)(pam_handle_t*, int)) { return status_ = step(handle_, PAM_SILENT); }
    std::string describe(int status) const { return pam_strerror(handle_, status); }

private:
    pam_conv conversation_{};
    pam_handle_t* handle_ = nullptr;
    int status_ = PAM_SYSTEM_ERR;
};

} // namespace

std::optional<std::string> PamPasswordCheck::currentUser() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, so a fixed size takes over.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with a null `found`, so both are tested. The
    // name points into `buffer` and has to be copied before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<std::string> PamPasswordCheck::unavailableReason(const std::string& user) const {
    // No password is needed, because the session is only started and no authentication step runs.
    Session session(options_, user, nullptr);
    if (!session.started()) return "the authentication service \"" + options_.service + "\" cannot be started";
    return std::nullopt;
}

std::optional<std::string> PamPasswordCheck::verify(const std::string& user, const std::string& password) const {
    Session session(options_, user, &password);
    if (!session.started()) return "the authentication service \"" + options_.service + "\" cannot be started";
    if (int status = session.run(&pam_authenticate); status != PAM_SUCCESS) return session.describe(status);
    // Comes after authentication: a correct password is still refused when the account itself may
    // not be used, for example because it has expired.
    if (int status = session.run(&pam_acct_mgmt); status != PAM_SUCCESS) return session.describe(status);
    return std::nullopt;
}

} // namespace platform::auth
