/*
 * Samples the process's own memory and descriptor use from /proc and the allocator; the two /proc
 * readers return -1 when their source cannot be opened.
 */
#include "SoakStats.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace soak {

long StatusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon must follow at once, so that VmP does not match VmPeak. A field that is not
        // found leaves -1.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

int OpenDescriptors()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

long long HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps separately are in hblkhd and not in uordblks, so both are
    // added.
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

}  // namespace soak
