#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace lecternix::test {

// The program named by environment variable `variable`, which CTest sets.
inline QString programFromEnvironment(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? QString::fromLocal8Bit(path) : QString();
}

// One HTTP/1.1 request to 127.0.0.1:`port`; the whole answer, or "" when the connection failed.
inline std::string httpRequest(std::uint16_t port, const std::string& method,
                               const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            // A signal to the test (SIGCHLD of a child it ended) breaks a read that has a
            // time-out with EINTR, whatever SA_RESTART says; the answer is still on its way.
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// Reads a child's stdout line by line, keeping every line it has read.
class LineReader {
public:
    explicit LineReader(QProcess& process) : process_(process) {}

    // The first line from now on that satisfies `wanted`, waiting at most `timeout`.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& wanted,
                                       std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (process_.canReadLine()) {
                std::string line = process_.readLine().toStdString();
                if (!line.empty() && line.back() == '\n') line.pop_back();
                lines.push_back(line);
                if (wanted(line)) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || process_.state() == QProcess::NotRunning) return std::nullopt;
            process_.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 200)));
        }
    }

    std::optional<std::string> waitForPrefix(const std::string& prefix,
                                             std::chrono::milliseconds timeout) {
        return waitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; },
                       timeout);
    }

    std::vector<std::string> lines;

private:
    QProcess& process_;
};

// Ends `process` with SIGTERM (then SIGKILL after 5 s) so no child outlives its test.
inline void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The test's environment with a private XDG_RUNTIME_DIR, so that parallel tests never meet on
// the receiver's single-instance socket.
inline QProcessEnvironment privateSession(const QTemporaryDir& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtimeDir.path());
    // No settings file unless a test writes one there.
    env.insert("XDG_CONFIG_HOME", runtimeDir.path() + "/config");
    env.remove("LECTERNIX_KEYBOARD");
    env.remove("LECTERNIX_KEYS");
    env.remove("LECTERNIX_RELAY_URL");
    env.remove("LECTERNIX_RELAY_CA");
    return env;
}

}  // namespace lecternix::test
