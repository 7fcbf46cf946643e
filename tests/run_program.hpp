// SPDX-License-Identifier: MIT
// Runs a built program, without a shell, and captures what it writes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, or 0
};

inline std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Where a program's standard output goes: a temporary file that run_program
// reads back (the default), another file such as /dev/full, nowhere (the
// descriptor closed), or the temporary file under a file-size limit with
// SIGXFSZ ignored, so that a write past the limit fails with EFBIG instead
// of killing the program.
struct Stdout {
    const char* path = nullptr;
    bool closed = false;
    long size_limit = -1;  // bytes, or -1 for none
};

// Standard output and error go to temporary files, read once the program
// has ended; waitpid's status tells a normal exit from a crash. The child
// is made with fork and execv, without a shell; between the two it calls
// only async-signal-safe functions.
inline ProgramRun run_program(const std::string& path, const Stdout& to = {})
{
    char out_path[] = "/tmp/program-stdout-XXXXXX";
    char err_path[] = "/tmp/program-stderr-XXXXXX";
    const int out_fd = mkostemp(out_path, O_CLOEXEC);
    const int err_fd = mkostemp(err_path, O_CLOEXEC);
    ProgramRun run;
    std::vector<char> program(path.begin(), path.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};
    const int redirect_fd = to.path != nullptr ? open(to.path, O_WRONLY | O_CLOEXEC) : out_fd;
    if (out_fd >= 0 && err_fd >= 0 && redirect_fd >= 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (to.closed) {
                close(STDOUT_FILENO);
            } else if (dup2(redirect_fd, STDOUT_FILENO) < 0) {
                _exit(127);
            }
            if (dup2(err_fd, STDERR_FILENO) < 0) {
                _exit(127);
            }
            if (to.size_limit >= 0) {
                const rlimit limit{rlim_t(to.size_limit), rlim_t(to.size_limit)};
                signal(SIGXFSZ, SIG_IGN);
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execv(program.data(), argv);
            _exit(127);
        }
        int raw = 0;
        if (pid > 0 && waitpid(pid, &raw, 0) == pid) {
            if (WIFEXITED(raw)) {
                run.status = WEXITSTATUS(raw);
            } else if (WIFSIGNALED(raw)) {
                run.signal = WTERMSIG(raw);
            }
        }
    }
    for (const int fd : {out_fd, err_fd, to.path != nullptr ? redirect_fd : -1}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    std::remove(out_path);
    std::remove(err_path);
    return run;
}

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
