#pragma once

#include "platform/auth/OwnerAuthenticator.hpp"
#include "platform/auth/PamPasswordCheck.hpp"

#include <string>

namespace platform::auth {

// Owner authentication on a Linux desktop: a small GTK dialog asks for the user's own
// password, which PAM checks on a background thread. A prompt can be shown when the user is
// known, the PAM service starts and GTK finds a display.
// Thread safety: contexts are used on the GTK main thread; replies arrive on it too.
class PamOwnerAuthenticator : public OwnerAuthenticator {
public:
    struct Options {
        PamPasswordCheck::Options pam = {};                  // the service that checks the password
        int attempts = 3;                                    // wrong passwords accepted before the prompt gives up
        std::string title = {};                              // the dialog's title: the name of the application asking
        std::string passwordPrompt = "Your login password:"; // says which password the entry wants
    };

    PamOwnerAuthenticator();
    explicit PamOwnerAuthenticator(Options options);

    std::unique_ptr<OwnerAuthContext> makeContext() override;

private:
    Options options_;
};

} // namespace platform::auth
