#pragma once

#include <stop_token>

namespace quenvar {

// The protected runtime as the helper starts it, on the system's own facilities: the conversation on `input` and
// `output`, then the core stopped and the documents removed. The exit status: 0 when the helper ended the
// conversation (end of input or SIGTERM), 1 for every other end.
int runProtectedRuntimeProgram(int input, int output, std::stop_token stop);

} // namespace quenvar
