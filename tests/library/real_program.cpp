// A tiny console program with a resource section, built with mingw-w64 for the same-program check.
#include <cstdio>

int main()
{
    std::puts("qel real program");
    return 0;
}
