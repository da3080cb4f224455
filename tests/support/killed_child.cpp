/*
 * Kills a forked writer and keeps the last whole 64-bit number left in its pipe; the write end is
 * closed first, since the reads could not reach end of file otherwise.
 */
#include "support/killed_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorlix::testing {

KilledChild kill_child_after(pid_t pid, const int fds[2], int delay_us, std::uint64_t none_reported) {
    ::close(fds[1]);
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    KilledChild out;
    ::waitpid(pid, &out.status, 0);
    out.reported = none_reported;
    std::uint64_t v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) out.reported = v;
    ::close(fds[0]);
    return out;
}

}  // namespace quorlix::testing
