// qel_tool_copy_writer FOLDER OFFSET READY STOP [GO]: another program that writes to the tool's
// stamped copy. It creates READY, waits (given GO) until the file GO holds a byte, then looks at FOLDER every millisecond for files named like a stamped copy
// (*.stamp-*.tmp) and writes one byte at OFFSET of the first it can open for writing, the byte
// that was there with every bit flipped, once, and appends the file's name and a line feed to READY. A file it cannot open for writing (one that the tool holds against writers) is
// tried again at the next look. It ends when STOP exists. On Windows it is a Windows program and
// meets the platform's share modes; on the POSIX host it writes through the host's own calls, as a
// program that does not use the tool's file layer does, which no share mode binds. Exit status 0,
// 2 on a bad command line, 4 when READY cannot be made.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

bool exists(const std::string &path)
{
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    return access(path.c_str(), F_OK) == 0;
#endif
}

bool holds_a_byte(const char *path)
{
    FILE *in = fopen(path, "rb");
    const bool some = in && fgetc(in) != EOF;
    if (in)
        fclose(in);
    return some;
}

void note(const std::string &ready, const std::string &name)
{
    FILE *out = fopen(ready.c_str(), "ab");
    if (out) {
        fprintf(out, "%s\n", name.c_str());
        fclose(out);
    }
}

#ifdef _WIN32
// Flips the byte at `offset` of `path` unless the file was written already; true when written.
bool flip(const std::string &path, unsigned long offset, std::set<unsigned long long> &done)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool written = false;
    if (GetFileInformationByHandle(h, &info)) {
        const unsigned long long id = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
        unsigned char byte = 0;
        DWORD n = 0;
        if (!done.count(id) && SetFilePointer(h, (LONG)offset, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
            ReadFile(h, &byte, 1, &n, NULL) && n == 1) {
            byte = (unsigned char)~byte;
            if (SetFilePointer(h, (LONG)offset, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                WriteFile(h, &byte, 1, &n, NULL) && n == 1) {
                done.insert(id);
                written = true;
            }
        }
    }
    CloseHandle(h);
    return written;
}

void look(const std::string &folder, unsigned long offset, const std::string &ready, std::set<unsigned long long> &done)
{
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((folder + "\\*.stamp-*.tmp").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE)
        return;
    do {
        if (flip(folder + "\\" + fd.cFileName, offset, done))
            note(ready, fd.cFileName);
    } while (FindNextFileA(f, &fd));
    FindClose(f);
}

void pause_a_moment() { Sleep(1); }
#else
bool flip(const std::string &path, unsigned long offset, std::set<unsigned long long> &done)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    bool written = false;
    unsigned char byte = 0;
    if (fd < 0)
        return false;
    if (fstat(fd, &st) == 0 && !done.count((unsigned long long)st.st_ino) && pread(fd, &byte, 1, (off_t)offset) == 1) {
        byte = (unsigned char)~byte;
        if (pwrite(fd, &byte, 1, (off_t)offset) == 1) {
            done.insert((unsigned long long)st.st_ino);
            written = true;
        }
    }
    close(fd);
    return written;
}

void look(const std::string &folder, unsigned long offset, const std::string &ready, std::set<unsigned long long> &done)
{
    DIR *d = opendir(folder.c_str());
    if (!d)
        return;
    for (struct dirent *e; (e = readdir(d)) != NULL;)
        if (fnmatch("*.stamp-*.tmp", e->d_name, 0) == 0 && flip(folder + "/" + e->d_name, offset, done))
            note(ready, e->d_name);
    closedir(d);
}

void pause_a_moment()
{
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6)
        return 2;
    const std::string folder = argv[1];
    const unsigned long offset = strtoul(argv[2], NULL, 10);
    const std::string ready = argv[3];
    const std::string stop = argv[4];
    FILE *made = fopen(ready.c_str(), "wb");
    if (!made)
        return 4;
    fclose(made);
    std::set<unsigned long long> done;
    // The moment to write, when the tool gives it.
    while (argc == 6 && !exists(stop) && !holds_a_byte(argv[5]))
        pause_a_moment();
    while (!exists(stop)) {
        if (done.empty())
            look(folder, offset, ready, done);
        pause_a_moment();
    }
    return 0;
}
