#pragma once
// Helpers a test launches (X servers, sound daemons, helper programs) end with the test program,
// however it ends: a killed test must not leave servers behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

// Call in the child right after fork(), with the pid the parent had before forking. The signal
// follows the thread that forked, so launch from a thread that lives as long as the helper.
inline void EndWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork() and prctl(): then no signal will come.
    if (getppid() != parent) _exit(127);
}

}  // namespace testsupport
