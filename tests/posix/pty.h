// SPDX-License-Identifier: BSD-3-Clause
// A pseudo-terminal pair for the POSIX backend's tests: the backend opens the
// slave as its serial device, the test plays the far end on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Owns the master descriptor; the slave is kept as a name for others to open. Copies are deleted
// because two would close the same descriptor.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave cannot be opened until it has been granted and unlocked.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        // ptsname() may reuse its buffer on the next call, so the name is copied.
        slave_ = ptsname(master_);
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const char *slave() const { return slave_.c_str(); }

    void closeMaster()
    {
        if (master_ >= 0) {
            close(master_);
            // Marks it closed, so the destructor does not close the number again.
            master_ = -1;
        }
    }

    void send(const std::vector<uint8_t> &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            // A failure leaves send() but not the calling test, which goes on.
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // What the far end receives within the time limit, at most `count` bytes.
    std::vector<uint8_t> receive(size_t count, int timeoutMs) const
    {
        std::vector<uint8_t> bytes(count);
        size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < count) {
            // Worked out anew each round, so the limit covers the whole call and not each wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Also keeps a negative value from poll(), which would wait without end.
            if (left.count() <= 0) {
                break;
            }
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const ssize_t n = read(master_, bytes.data() + done, count - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }

    // Sends each chunk after its delay, counted from the previous chunk.
    std::thread sendLater(std::vector<std::pair<int, std::vector<uint8_t>>> schedule) const
    {
        // The thread owns its schedule but borrows this object, so the caller must join it while
        // the Pty lives.
        return std::thread([this, schedule = std::move(schedule)] {
            for (const auto &[delayMs, bytes] : schedule) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                send(bytes);
            }
        });
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Whole milliseconds, rounded down: 49.9 ms counts as 49.
inline int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}
