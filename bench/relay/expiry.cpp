// The memory store's operations while ROOMS rooms end at once, against the same operations on
// a store where nothing ends: every read's own duration (one thread, no network), its median,
// p99 and the longest. The store's clock is the benchmark's: all rooms are made at one instant
// and it is moved past their idle time in one step, the worst case for expiry.
//
// Usage: bench_relay_expiry [ROOMS (1000000)] [READS (200000)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "relay/memory_room_store.h"

namespace {

using namespace lecternix::relay;
using Clock = std::chrono::steady_clock;

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double longest = 0;
};

Figures figuresOf(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double share) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(share * micros.size()))];
    };
    return {at(0.5), at(0.99), micros.back()};
}

// A store holding `rooms` rooms made at the store's time zero, and `live` more that are read.
struct Rig {
    Rig(long rooms, int live) {
        RelayLimits limits;
        limits.maxRooms = rooms + live;
        limits.createsPerWindow = 1;
        store = std::make_unique<MemoryRoomStore>(limits, [this] { return now; });
        for (long i = 0; i < rooms + live; ++i) {
            const std::string client = "10." + std::to_string(i >> 16 & 255) + "." +
                                       std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
            store->createRoom(client, 10, [&](CreatedRoom room) {
                if (i >= rooms) pins.push_back(room.pin);
            });
        }
    }

    // Reads the live rooms in turn, `reads` times; each read's duration in microseconds.
    std::vector<double> read(int reads) {
        std::vector<double> micros;
        micros.reserve(static_cast<std::size_t>(reads));
        for (int i = 0; i < reads; ++i) {
            const RoomRead request{"192.0.2.1", pins[static_cast<std::size_t>(i) % pins.size()],
                                   std::nullopt, std::nullopt, std::nullopt};
            const auto start = Clock::now();
            store->readRoom(request, [](const RoomReply&) {});
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return micros;
    }

    MemoryRoomStore::Clock::time_point now{};
    std::unique_ptr<MemoryRoomStore> store;
    std::vector<std::string> pins;
};

}  // namespace

int main(int argc, char** argv) {
    const long rooms = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int reads = argc > 2 ? std::atoi(argv[2]) : 200'000;
    constexpr int kLive = 1000;

    Rig rig(rooms, kLive);
    // Nothing ends yet: the reads keep the live rooms, the others wait.
    rig.now += std::chrono::minutes(10);
    const Figures quiet = figuresOf(rig.read(reads));
    // Every room but the read ones has been idle for 31 minutes now.
    rig.now += std::chrono::minutes(21);
    const auto start = Clock::now();
    const Figures ending = figuresOf(rig.read(reads));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t left = rig.store->liveRooms();

    std::printf("memory store, one thread: %ld rooms ending at once, %d reads of %d other rooms\n",
                rooms, reads, kLive);
    std::printf("  while they end: p50 %.2f us, p99 %.2f us, longest %.1f us (%.2f s of reads)\n",
                ending.p50, ending.p99, ending.longest, seconds);
    std::printf("  no room ending: p50 %.2f us, p99 %.2f us, longest %.1f us\n", quiet.p50,
                quiet.p99, quiet.longest);
    std::printf("  live rooms afterwards: %zu (the %d read ones)\n", left, kLive);
    return left == static_cast<std::size_t>(kLive) ? 0 : 1;
}
