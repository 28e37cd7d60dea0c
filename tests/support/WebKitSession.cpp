#include "tests/support/WebKitSession.hpp"

#include <cstdlib>

namespace testsupport {

void useWebKitEnvironment(const std::filesystem::path& home) {
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // The software GL driver would keep its compiled shaders in the cache folder.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    auto runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

} // namespace testsupport
