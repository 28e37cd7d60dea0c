#pragma once

#include <string_view>

namespace testsupport {

// Says in the test output, once per process, that the `form` kernels of `kernels` ("int8",
// "avx512vnni") went untested because this process may not use their instructions (the
// processor lacks them or PARLIX_KERNEL_FORM holds them back). A line, not a skip: a machine
// without AVX-512 still runs and passes every test it can.
void tellFormNotRun(std::string_view kernels, std::string_view form);

} // namespace testsupport
