#pragma once

#include <unistd.h>

// Owns a file descriptor (negative: none) and closes it when it goes.
class UniqueFd
{
public:
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    // Gives up ownership without closing.
    int release()
    {
        const int owned = fd;
        fd = -1;
        return owned;
    }
    // Closes now; a failing close decides nothing for the callers.
    void reset()
    {
        if (fd >= 0)
            (void)::close(fd);
        fd = -1;
    }
    // Closes now and says whether the close succeeded: for a file written to,
    // a write-back error may show only here. Nothing open counts as success.
    [[nodiscard]] bool close()
    {
        const int owned = release();
        return owned < 0 || ::close(owned) == 0;
    }

private:
    int fd;
};
