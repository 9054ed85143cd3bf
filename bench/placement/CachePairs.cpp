// cache_pairs: how far apart the processors this program may run on are, over time. For
// every pair of them, two threads bound one to each pass a cache line back and forth
// (20,000 round trips); one line per sample gives each pair's round trip in nanoseconds.
// On a virtual machine whose processors the host moves between its cache domains, the
// pairs that share a cache change from sample to sample, and with them the cost of every
// hand-over between a sender and a receiver on two processors.
//
//   taskset -c 0-3 cache_pairs [SAMPLES [MS_BETWEEN]]      (default 10 samples, 1000 ms)

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr long kRoundTrips = 20000;

void BindTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        std::fprintf(stderr, "cache_pairs: cannot bind to processor %d\n", cpu);
        std::exit(1);
    }
}

// The mean round trip of one cache line between processors a and b, in nanoseconds. The
// counter is odd while the line is on its way to b, even on its way back.
double RoundTripNs(int a, int b)
{
    alignas(64) std::atomic<long> ball{0};
    std::thread echo([&] {
        BindTo(b);
        for (long v = 1; v < 2 * kRoundTrips; v += 2) {
            while (ball.load(std::memory_order_acquire) != v) {
            }
            ball.store(v + 1, std::memory_order_release);
        }
    });
    BindTo(a);
    // One round trip first, so that both threads are on their processors when timing starts.
    ball.store(1, std::memory_order_release);
    while (ball.load(std::memory_order_acquire) != 2) {
    }
    const auto start = std::chrono::steady_clock::now();
    for (long v = 3; v < 2 * kRoundTrips; v += 2) {
        ball.store(v, std::memory_order_release);
        while (ball.load(std::memory_order_acquire) != v + 1) {
        }
    }
    const auto end = std::chrono::steady_clock::now();
    echo.join();
    return std::chrono::duration<double, std::nano>(end - start).count() / double(kRoundTrips - 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 10;
    const int pauseMs = argc > 2 ? std::atoi(argv[2]) : 1000;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    for (int s = 0; s < samples; ++s) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
        std::printf("%s", stamp);
        for (std::size_t i = 0; i < cpus.size(); ++i)
            for (std::size_t j = i + 1; j < cpus.size(); ++j)
                std::printf(" %d-%d:%.0f", cpus[i], cpus[j], RoundTripNs(cpus[i], cpus[j]));
        std::printf("\n");
        std::fflush(stdout);
        if (s + 1 < samples)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return 0;
}
