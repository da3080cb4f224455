// The parent's half of a crash test: a forked writer reports each step it finished as a
// 64-bit number through a pipe and is killed at a moment the test picks.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorlix::testing {

struct KilledChild {
    int status = 0;              // as waitpid gives it
    std::uint64_t reported = 0;  // the last number the child wrote, or the caller's value for none
};

// Closes the parent's write end `fds[1]`, waits `delay_us` microseconds, kills `pid` with
// SIGKILL, reaps it and reads `fds[0]` to its end (then closes it).
KilledChild kill_child_after(pid_t pid, const int fds[2], int delay_us, std::uint64_t none_reported);

}  // namespace quorlix::testing
