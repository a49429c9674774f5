// A small real Windows console program for the end-to-end tests: it is stamped and then run, and
// must still end with exit status 42. It touches its code, read-only data and writable data.
#include <stdio.h>
#include <string.h>

static int counter = 6;
static const char kGreeting[] = "qel sample";

int main(int argc, char **argv)
{
    (void)argv;
    counter += argc - 1;
    printf("%s %d\n", kGreeting, counter * 7);
    return strlen(kGreeting) == 10 ? counter * 7 : 1;
}
