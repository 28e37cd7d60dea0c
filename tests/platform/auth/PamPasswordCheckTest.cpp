#include "platform/auth/PamPasswordCheck.hpp"
#include "platform/auth/PamOwnerAuthenticator.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace platform::auth;

// libpam itself leaks one block when a service has no file (checked with a bare C program);
// the leak checker of sanitizer builds is told to look away from that library only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpam.so\n"; }

namespace {

// A PAM configuration folder of our own: the service "check" accepts exactly the password
// "s3cret" (a shell script reads what the conversation answered), "closed" denies everyone.
class PamFolder {
public:
    PamFolder() {
        std::ofstream(dir_ / "check.sh") << "read -r password\n[ \"$password\" = s3cret ]\n";
        std::ofstream(dir_ / "check") << "auth required pam_exec.so quiet expose_authtok /bin/sh "
                                      << (dir_ / "check.sh").string() << "\naccount required pam_permit.so\n";
        std::ofstream(dir_ / "closed") << "auth required pam_deny.so\naccount required pam_permit.so\n";
    }
    PamPasswordCheck check(const std::string& service) const { return PamPasswordCheck({service, dir_.path()}); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
};

} // namespace

TEST(PamPasswordCheck, TheServiceJudgesThePasswordTheConversationHandsOver) {
    PamFolder folder;
    auto user = PamPasswordCheck::currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(folder.check("check").unavailableReason(*user), std::nullopt);
    EXPECT_EQ(folder.check("check").verify(*user, "s3cret"), std::nullopt);

    for (const char* wrong : {"", "s3cre", "s3cret2"}) {
        auto failure = folder.check("check").verify(*user, wrong);
        ASSERT_TRUE(failure) << wrong;
        EXPECT_FALSE(failure->empty());
    }
    EXPECT_TRUE(folder.check("closed").verify(*user, "s3cret"));
    // A service without a file of its own falls to the missing "other" stack and accepts nobody.
    EXPECT_TRUE(folder.check("absent").verify(*user, "s3cret"));
}

// GTK reads the display from the real environment, so this test clears it there.
TEST(PamOwnerAuthenticator, WithoutADisplayNoPromptCanBeShown) {
    testsupport::ProcessHome home; // GTK keeps a cache folder even when it finds no display
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    PamFolder folder;
    PamOwnerAuthenticator::Options options;
    options.pam = {"check", folder.path()};
    PamOwnerAuthenticator authenticator(options);
    auto context = authenticator.makeContext();
    std::optional<std::string> reason;
    EXPECT_FALSE(context->canEvaluate(reason));
    EXPECT_EQ(reason, "no display to show the password prompt on");

    // Asked anyway, it answers at once with the same reason.
    std::optional<std::pair<bool, std::optional<std::string>>> answer;
    context->evaluate("why", [&](bool ok, std::optional<std::string> failure) { answer.emplace(ok, failure); });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, reason);
}
