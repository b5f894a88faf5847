#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lecternix::relay {

// Room keys that the relay can check without keeping them: a key is base64url(N || first 16
// bytes of HMAC-SHA256(secret, PIN || N)) with N 8 random bytes, so a relay that restarted (or
// another relay with the same secret) knows a room's key when its receiver opens it again. The
// secret never changes after construction, so one object serves every thread.
class RoomKeys {
public:
    // At least this many secret bytes.
    static constexpr std::size_t kSecretBytes = 32;

    // A random secret of this object's own; without one (the kernel's random source refused),
    // draw() gives none.
    RoomKeys();
    // `secret` of kSecretBytes or more.
    explicit RoomKeys(std::string secret);

    // A fresh key for `pin`; none only when the kernel's random source refuses.
    std::optional<std::string> draw(std::string_view pin) const;
    // True when `key` is one that draw() could have given for `pin`; compared in time that does
    // not depend on where a wrong key differs.
    bool verifies(std::string_view pin, std::string_view key) const;

private:
    std::string tag(std::string_view pin, std::string_view nonce) const;

    std::string secret_;
};

// The secret in the file at `path`, made (kSecretBytes random bytes, mode 0600) when there is no
// file; a one-line error for a file that cannot be read or made, or is too short.
std::variant<RoomKeys, std::string> loadRoomKeys(const std::string& path);

}  // namespace lecternix::relay
