#pragma once

#include <string_view>

namespace kit {

// Owns one open file descriptor; -1 owns nothing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();

    [[nodiscard]] int get() const { return fd; }

private:
    int fd = -1;
};

// Writes all of text to fd with write(2) itself, past interruptions and short writes; false
// when the descriptor takes no more.
bool writeAll(int fd, std::string_view text);

} // namespace kit
