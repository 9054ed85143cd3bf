/*
 * Reads the process's own figures from /proc and the C library's allocator, and sets a socket's
 * receive buffer past the usual limit. Nothing is kept between calls, so a figure is the one at
 * the moment of asking. A source that cannot be opened gives -1 or false, or is passed over in
 * silence by the reset.
 */
#include <tools/common/LinuxHost.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tools {

namespace {

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when not found.
long StatusKb(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon must follow at once, so a longer name with the same beginning does not match.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

}  // namespace

long ResidentKb() { return StatusKb("VmRSS"); }

long PeakResidentKb() { return StatusKb("VmHWM"); }

void ResetPeakResident()
{
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

long long HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    // uordblks covers the blocks in use in the arenas, hblkhd those mapped on their own.
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

void ReturnFreeHeap() { malloc_trim(0); }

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

bool InNetworkNamespaceOfItsOwn()
{
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool onlyLoopback = true;
    for (int n = 0; std::getline(dev, line); ++n) {
        if (n < 2)
            continue;  // the two heading lines
        ++interfaces;
        const std::string name = line.substr(0, line.find(':'));
        // Names are padded on the left: "    lo" has to become "lo" before it is compared.
        onlyLoopback = onlyLoopback && name.substr(name.find_first_not_of(' ')) == "lo";
    }
    // An unreadable file leaves the count at 0, which gives false.
    return interfaces == 1 && onlyLoopback;
}

bool ForceReceiveBuffer(SOCKET s, int bytes)
{
    return setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
}

}  // namespace tools
