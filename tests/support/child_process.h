// Running a piece of a test in a child process: to bound the time of a call that might block for
// ever, to make writes fail as on a full disk, or to have many processes at once.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kz9test {

// The exit status of body run in a forked child, or -1 when the child did not end within
// timeout (it is then killed) or did not exit normally.
inline int RunInChild(const std::function<int()>& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// RunInChild where no file may grow beyond limit bytes: a write past it fails as on a full
// disk.
inline int RunWithFileSizeLimit(const std::function<int()>& body, rlim_t limit) {
    return RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
        const rlimit cap = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) return 125;
        return body();
    });
}

// The bytes this process has read through read system calls so far, or -1 where the system
// does not count them.
inline long long BytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    return -1;
}

}  // namespace kz9test
