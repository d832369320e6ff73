// A pipe(2) and pipe2(2) that this test program can make fail once, for the
// module's wake pipe. The program exports its own `pipe` and `pipe2`, which
// the module (loaded later) binds to; they call the next definition unless a
// failure is armed.
#pragma once

namespace sensors_test {

// The next pipe() or pipe2() call in this process fails with `error`.
void failNextPipe(int error);

}  // namespace sensors_test
