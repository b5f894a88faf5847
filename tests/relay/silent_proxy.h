#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace lecternix::relay::test {

// A TCP proxy on 127.0.0.1 (a port of the kernel's choosing) to 127.0.0.1:`target` that can go
// silent the way a NAT or a firewall does: connections stay open, and nothing more passes, with
// no FIN and no RST. Its thread ends with the object, which closes every socket.
class SilentProxy {
public:
    explicit SilentProxy(std::uint16_t target) : target_(target) {
        const LoopbackListener listener = listenOnLoopback(64);
        if (listener.fd < 0) return;
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentProxy() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (const Pair& pair : pairs_) {
            ::close(pair.client);
            ::close(pair.server);
        }
        if (listener_ >= 0) ::close(listener_);
    }
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    std::uint16_t port() const { return port_; }

    // Every connection open now goes silent for good (the path's state is gone); new ones pass.
    void dropExisting() {
        std::lock_guard lock(mutex_);
        for (Pair& pair : pairs_) pair.silent = true;
    }
    // Nothing passes at all, on open connections and on new ones, until `resume`.
    void silenceAll() {
        dropExisting();
        silenceNew_ = true;
    }
    // New connections pass again; the silent ones stay so.
    void resume() { silenceNew_ = false; }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool silent = false;
    };

    int connectTarget() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(target_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies what `from` has to `to`; false once either end closed.
    static bool pass(int from, int to) {
        char chunk[16384];
        const ssize_t got = ::recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        return ::send(to, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
    }

    void run() {
        while (!stopping_) {
            std::vector<pollfd> watched{{listener_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const Pair& pair : pairs_) {
                    if (pair.silent) continue;
                    watched.push_back({pair.client, POLLIN, 0});
                    watched.push_back({pair.server, POLLIN, 0});
                }
            }
            if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
            std::lock_guard lock(mutex_);
            if (watched[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client >= 0 ? connectTarget() : -1;
                if (server >= 0) {
                    pairs_.push_back({client, server, silenceNew_.load()});
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            for (Pair& pair : pairs_) {
                if (pair.silent || pair.client < 0) continue;
                if (!pass(pair.client, pair.server) || !pass(pair.server, pair.client)) {
                    ::close(pair.client);
                    ::close(pair.server);
                    pair.client = pair.server = -1;
                }
            }
            std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
        }
    }

    const std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> silenceNew_ = false;
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace lecternix::relay::test
