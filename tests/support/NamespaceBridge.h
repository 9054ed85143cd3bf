#pragma once

// Hosts in network namespaces of their own, each with one interface on a bridge in the
// test's own namespace, for the multicast cases that cross a network. Linux only: it runs
// ip from iproute2.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// Runs a shell command, its output discarded; true when it succeeded.
inline bool Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// `hosts` namespaces on one bridge: host i is `subnet`.(i + 1)/24 on its interface, with the
// multicast range routed to it. Everything is named after `prefix` and this process, and
// removed again by the destructor; namespaces left behind by a process of the same prefix
// that was killed before it could remove them go first.
class NamespaceBridge {
public:
    struct Options {
        const char* prefix;  // a few letters, so that names stay within 15 characters
        const char* subnet;  // the first three parts of the hosts' addresses
        int hosts;
        int mtu = 0;  // both ends of each link; 0: the system's default
    };

    explicit NamespaceBridge(const Options& options)
        : m_prefix(options.prefix),
          m_subnet(options.subnet),
          m_tag(std::to_string(getpid()))
    {
        RemoveStale();
        const std::string mtu = options.mtu > 0 ? " mtu " + std::to_string(options.mtu) : "";
        m_ok = Shell("ip link add " + Bridge() + " type bridge mcast_snooping 0") &&
               Shell("ip link set " + Bridge() + " up");
        for (int i = 0; m_ok && i < options.hosts; ++i) {
            const std::string ns = Namespace(i);
            m_ok = Shell("ip netns add " + ns) && (m_made = i + 1) &&
                   Shell("ip link add " + Port(i) + mtu + " type veth peer name " + Peer(i) + mtu +
                         " netns " + ns) &&
                   Shell("ip link set " + Port(i) + " master " + Bridge() + " up") &&
                   Shell("ip -n " + ns + " link set lo up") &&
                   Shell("ip -n " + ns + " link set " + Peer(i) + " up") &&
                   Shell("ip -n " + ns + " addr add " + Address(i) + "/24 dev " + Peer(i)) &&
                   Shell("ip -n " + ns + " route add 224.0.0.0/4 dev " + Peer(i));
        }
    }
    ~NamespaceBridge()
    {
        for (int i = 0; i < m_made; ++i)
            Shell("ip netns del " + Namespace(i));
        Shell("ip link del " + Bridge());
    }
    NamespaceBridge(const NamespaceBridge&) = delete;
    NamespaceBridge& operator=(const NamespaceBridge&) = delete;

    bool Ok() const { return m_ok; }
    std::string Address(int i) const { return m_subnet + "." + std::to_string(i + 1); }
    std::string Namespace(int i) const { return m_prefix + m_tag + "n" + std::to_string(i); }
    // The bridge, and the bridge's end of host i's link.
    std::string Bridge() const { return m_prefix + "b" + m_tag; }
    std::string Port(int i) const { return m_prefix + "v" + m_tag + std::to_string(i); }
    // What nft tables of this bridge are named.
    std::string Tag() const { return m_prefix + m_tag; }

    // Runs fn on a thread that has entered namespace i; sockets made there stay in it.
    void RunIn(int i, const std::function<void()>& fn) const
    {
        std::thread([&] {
            const int fd = open(("/run/netns/" + Namespace(i)).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            fn();
        }).join();
    }

private:
    std::string Peer(int i) const { return m_prefix + "p" + m_tag + std::to_string(i); }

    void RemoveStale() const
    {
        DIR* dir = opendir("/run/netns");
        if (!dir)
            return;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const auto n = name.rfind('n');
            if (name.rfind(m_prefix, 0) != 0 || n == std::string::npos || n <= m_prefix.size())
                continue;
            const std::string pid = name.substr(m_prefix.size(), n - m_prefix.size());
            if (pid.find_first_not_of("0123456789") == std::string::npos &&
                access(("/proc/" + pid).c_str(), F_OK) != 0)
                Shell("ip netns del " + name);
        }
        closedir(dir);
    }

    std::string m_prefix;
    std::string m_subnet;
    std::string m_tag;
    bool m_ok = false;
    int m_made = 0;
};

}  // namespace testing_support
