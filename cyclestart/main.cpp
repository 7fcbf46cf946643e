// SPDX-License-Identifier: MIT
// Prints Newton's iteration for the start value of arctan's two-cycle, from 2.
#include <nonlinear_iterations/newton_arctan.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int main()
{
    nonlinear_iterations::newton_arctan(2.0);

    // A trace that could not be written (a full disk, say) is a
    // failure; errno still holds the cause of the first failed write.
    if (!(std::cout << std::flush)) {
        std::fprintf(stderr, "cyclestart: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
