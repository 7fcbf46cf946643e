// SPDX-License-Identifier: MIT
// Writes a line and aborts: the crash that the program runner must report.
#include <cstdio>
#include <cstdlib>

int main()
{
    std::fputs("written before the crash\n", stdout);
    std::fflush(stdout);
    std::abort();
}
