// Runs a built program and captures what it writes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when the program did not exit normally
};

inline ProgramRun run_program(const std::string& path)
{
    char err_path[] = "/tmp/program-stderr-XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd >= 0) {
        close(fd);
    }
    ProgramRun run;
    const std::string command = "'" + path + "' 2>'" + err_path + "'";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
            run.out.append(buffer.data(), got);
        }
        const int raw = pclose(pipe);
        run.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    }
    std::ifstream err_file(err_path);
    std::ostringstream err;
    err << err_file.rdbuf();
    run.err = err.str();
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
