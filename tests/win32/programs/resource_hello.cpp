// A small console program for the resource tests: it touches what a linker spreads over the
// sections (read-only data, initialised data, relocated pointers, TLS, exception unwinding), so a
// rewrite that moves the wrong bytes changes what it prints or makes it crash.
#include <cstdio>
#include <stdexcept>
#include <string>

static const char *const kWords[] = {"resources", "kept", "intact"};
static int s_counter = 40;
static thread_local int t_local = 5;

static int unwind(int depth)
{
    if (depth == 0) throw std::runtime_error("unwound");
    return unwind(depth - 1) + 1;
}

int main()
{
    std::string caught;
    try {
        unwind(3);
    } catch (const std::exception &e) {
        caught = e.what();
    }
    s_counter += 2;
    t_local += 2;
    std::printf("hello: %s %s %s, counter %d, tls %d, %s\n", kWords[0], kWords[1], kWords[2], s_counter, t_local,
                caught.c_str());
    return 0;
}
