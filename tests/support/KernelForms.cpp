#include "tests/support/KernelForms.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace testsupport {

void tellFormNotRun(std::string_view kernels, std::string_view form) {
    // The lists of forms are built in many tests and loops; the output says it once.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> told;
    const std::lock_guard lock(mutex);
    if (!told.insert(std::string(kernels) + ", " + std::string(form)).second) return;
    std::printf("[ NOT RUN  ] %.*s kernels, %.*s form: this process may not use its instructions\n",
                static_cast<int>(kernels.size()), kernels.data(), static_cast<int>(form.size()), form.data());
    std::fflush(stdout);
}

} // namespace testsupport
