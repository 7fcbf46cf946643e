// Prints Newton's iteration for the start value of arctan's two-cycle, from 2.
#include "newton_arctan.hpp"

int main()
{
    newton_arctan(2.0);
    return 0;
}
