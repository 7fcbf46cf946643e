// SPDX-License-Identifier: MIT
// Runs a built program, without a shell, and captures what it writes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

// Standard output and error go to temporary files, read once the program
// has ended; waitpid's status tells a normal exit from a crash. With
// `stdout_path`, standard output goes to that file instead (/dev/full, say).
inline ProgramRun run_program(const std::string& path, const char* stdout_path = nullptr)
{
    char out_path[] = "/tmp/program-stdout-XXXXXX";
    char err_path[] = "/tmp/program-stderr-XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    ProgramRun run;
    if (out_fd >= 0 && err_fd >= 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_path != nullptr) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
        std::vector<char> program(path.begin(), path.end());
        program.push_back('\0');
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.data(), &actions, nullptr, argv, environ) == 0) {
            int raw = 0;
            if (waitpid(pid, &raw, 0) == pid) {
                if (WIFEXITED(raw)) {
                    run.status = WEXITSTATUS(raw);
                } else if (WIFSIGNALED(raw)) {
                    run.signal = WTERMSIG(raw);
                }
            }
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    for (const int fd : {out_fd, err_fd}) {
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
