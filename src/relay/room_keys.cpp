/*
 * Makes and checks room keys from a secret and a PIN, and loads that secret from a file or creates
 * it there. draw() and verifies() both go through tag(), so a key can be checked by computing its
 * tag again, with no list of issued keys. Failures travel as empty strings from randomBytes() and
 * tag(), and each caller tests for them before using the bytes.
 */
#include "relay/room_keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "relay/room_rules.h"

namespace lecternix::relay {

namespace {

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (!fillRandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), count)) return {};
    return bytes;
}

// The file's bytes (at most `most`), or none with errno set.
std::optional<std::string> readAll(int fd, std::size_t most) {
    std::string text;
    std::array<char, 4096> chunk{};
    while (text.size() < most) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// write() may take only part of the bytes, so the loop goes on with the rest. A result of 0 counts
// as failure, or the loop might never end.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

RoomKeys::RoomKeys() : secret_(randomBytes(kSecretBytes)) {}

RoomKeys::RoomKeys(std::string secret) : secret_(std::move(secret)) {}

// The first kRoomKeyTagBytes of the HMAC over PIN and nonce, or an empty string when OpenSSL
// fails. Changing the order or the cut would make keys already handed out fail in verifies().
std::string RoomKeys::tag(std::string_view pin, std::string_view nonce) const {
    std::string message(pin);
    message.append(nonce);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &length) == nullptr ||
        length < kRoomKeyTagBytes) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), kRoomKeyTagBytes);
}

std::optional<std::string> RoomKeys::draw(std::string_view pin) const {
    if (secret_.empty()) return std::nullopt;
    std::string nonce = randomBytes(kRoomKeyNonceBytes);
    if (nonce.empty()) return std::nullopt;
    const std::string mac = tag(pin, nonce);
    if (mac.empty()) return std::nullopt;
    // 8 nonce bytes and 16 tag bytes make 24, which encode to 32 characters with no bits left
    // over; verifies() insists on kRoomKeyLength, so the sizes must agree.
    return encodeBase64Url(nonce + mac);
}

bool RoomKeys::verifies(std::string_view pin, std::string_view key) const {
    if (secret_.empty() || !isRoomPin(pin) || key.size() != kRoomKeyLength) return false;
    const std::optional<std::string> bytes = decodeBase64Url(key);
    if (!bytes || bytes->size() != kRoomKeyNonceBytes + kRoomKeyTagBytes) return false;
    const std::string_view raw = *bytes;
    // The nonce is read back from the key itself, and the tag computed from it must equal the
    // key's remaining bytes.
    const std::string mac = tag(pin, raw.substr(0, kRoomKeyNonceBytes));
    return !mac.empty() && sameRoomKey(mac, raw.substr(kRoomKeyNonceBytes));
}

std::variant<RoomKeys, std::string> loadRoomKeys(const std::string& path) {
    const auto failed = [&](const char* what) {
        return "cannot " + std::string(what) + " the key secret file " + path + ": " +
               std::strerror(errno);
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const std::string secret = randomBytes(RoomKeys::kSecretBytes);
        if (secret.empty()) return "cannot draw a key secret: the kernel's random source refused";
        // O_EXCL makes this fail if the file has appeared since the first open, so a secret
        // already there is not overwritten but read.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) return loadRoomKeys(path);  // another relay made it
        if (fd < 0) return failed("make");
        // The secret is used only after fsync succeeded, since keys drawn from one that did not
        // last could not be verified after a restart.
        const bool written = writeAll(fd, secret) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) return failed("write");
        return RoomKeys(secret);
    }
    if (fd < 0) return failed("open");
    const std::optional<std::string> secret = readAll(fd, 4096);
    ::close(fd);
    if (!secret) return failed("read");
    // The bytes count as they are, a final newline included, so relays that share a secret need
    // identical files.
    if (secret->size() < RoomKeys::kSecretBytes) {
        return "the key secret file " + path + " holds " + std::to_string(secret->size()) +
               " bytes; it needs " + std::to_string(RoomKeys::kSecretBytes) + " or more";
    }
    return RoomKeys(*secret);
}

}  // namespace lecternix::relay
