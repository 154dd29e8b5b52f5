// SPDX-License-Identifier: BSD-3-Clause
// Each of these libc functions is one system call on Linux (glibc), but
// tcsetattr, which is three in glibc 2.36 (it reads the settings before and
// after writing them: TCGETS, TCSETS, TCGETS, as strace shows). clock_gettime
// is answered by the vDSO without a system call and is not counted.
#define _GNU_SOURCE
#include "syscount.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Defines the libc calls that end in system calls and tallies those made by the thread that called
// syscount_start. Each wrapper finds the next definition through dlsym, adds to the tally and
// passes arguments and result through unchanged. read and readv also stamp the time at which bytes
// came in, and the next write closes that span as one turnaround. The state is thread-local, so
// start, stop and the turnaround query have to run on the thread being measured.
static _Thread_local int counting;
static _Thread_local unsigned long counted;
// Zero means that no read is waiting for its write: tookIn sets the stamp, write clears it.
static _Thread_local long long lastReadEndNs;
static _Thread_local unsigned long turnarounds;
static _Thread_local long long turnaroundNs;

// Monotonic, so setting the wall clock between a read and the following write cannot distort the
// difference. 2 s and 5 ns give 2000000005.
static long long nowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The totals are zeroed here and not on stopping, so they stay readable until the next start.
// Clearing lastReadEndNs keeps a read from before the start from pairing with the first write
// after it.
void syscount_start(void)
{
    counted = 0;
    lastReadEndNs = 0;
    turnarounds = 0;
    turnaroundNs = 0;
    counting = 1;
}

void syscount_turnarounds(unsigned long *count, long long *totalNs)
{
    *count = turnarounds;
    *totalNs = turnaroundNs;
}

// Leaves the turnaround totals alone, so syscount_turnarounds can still be asked afterwards.
unsigned long syscount_stop(void)
{
    counting = 0;
    return counted;
}

static void countCalls(unsigned long calls)
{
    if (counting) {
        counted += calls;
    }
}

static void count(void) { countCalls(1); }

// The next definition in the lookup order: libc's own.
static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

// Looked up on first use, by whichever thread comes first; the lookups
// agree, so a second one only writes the same pointer again.
#define REAL(type, name)                                                                  \
    static type cached_##name;                                                            \
    type real_##name = __atomic_load_n(&cached_##name, __ATOMIC_ACQUIRE);                 \
    if (real_##name == 0) {                                                               \
        *(void **)(&real_##name) = next(#name);                                           \
        __atomic_store_n(&cached_##name, real_##name, __ATOMIC_RELEASE);                  \
    }

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*readv_fn)(int, const struct iovec *, int);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef int (*ioctl_fn)(int, unsigned long, void *);
typedef int (*tcgetattr_fn)(int, struct termios *);
typedef int (*tcsetattr_fn)(int, int, const struct termios *);
typedef int (*tcflush_fn)(int, int);
typedef int (*fstat_fn)(int, struct stat *);
typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);
typedef int (*flock_fn)(int, int);
typedef int (*close_fn)(int);
// Variadic like open itself, so that the mode travels the way the real function fetches it.
typedef int (*open_fn)(const char *, int, ...);

// A read that took bytes in ends the span a turnaround is measured from.
static ssize_t tookIn(ssize_t result)
{
    // End of file (0) and errors (-1) leave an earlier stamp standing. When a reply arrives in
    // several reads, each one moves the stamp on, so the span starts at the last of them.
    if (counting && result > 0) {
        lastReadEndNs = nowNs();
    }
    return result;
}

ssize_t read(int fd, void *buffer, size_t length)
{
    REAL(read_fn, read);
    // Counted before the call is made, here and in the other wrappers, so calls that fail or time
    // out count as well.
    count();
    return tookIn(real_read(fd, buffer, length));
}

ssize_t readv(int fd, const struct iovec *parts, int count_)
{
    REAL(readv_fn, readv);
    count();
    return tookIn(real_readv(fd, parts, count_));
}

ssize_t write(int fd, const void *buffer, size_t length)
{
    REAL(write_fn, write);
    count();
    // The clock is read before the real write, which keeps the write's own duration out. Clearing
    // the stamp makes one turnaround per reply: a read ending at 1000 ns and writes at 5000 and
    // 6000 give one turnaround of 4000 ns.
    if (counting && lastReadEndNs != 0) {
        ++turnarounds;
        turnaroundNs += nowNs() - lastReadEndNs;
        lastReadEndNs = 0;
    }
    return real_write(fd, buffer, length);
}

int poll(struct pollfd *fds, nfds_t count_, int timeout)
{
    REAL(poll_fn, poll);
    count();
    return real_poll(fds, count_, timeout);
}

int ppoll(struct pollfd *fds, nfds_t count_, const struct timespec *timeout, const sigset_t *mask)
{
    REAL(ppoll_fn, ppoll);
    count();
    return real_ppoll(fds, count_, timeout, mask);
}

int ioctl(int fd, unsigned long request, ...)
{
    REAL(ioctl_fn, ioctl);
    va_list arguments;
    va_start(arguments, request);
    // A variadic argument cannot be forwarded as it stands, so it is fetched as one pointer and
    // handed on for whatever request.
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    count();
    return real_ioctl(fd, request, argument);
}

int tcgetattr(int fd, struct termios *settings)
{
    REAL(tcgetattr_fn, tcgetattr);
    count();
    return real_tcgetattr(fd, settings);
}

int tcsetattr(int fd, int when, const struct termios *settings)
{
    REAL(tcsetattr_fn, tcsetattr);
    // A flat three, whether or not the call succeeds.
    countCalls(3);
    return real_tcsetattr(fd, when, settings);
}

int tcflush(int fd, int queue)
{
    REAL(tcflush_fn, tcflush);
    count();
    return real_tcflush(fd, queue);
}

int fstat(int fd, struct stat *status)
{
    REAL(fstat_fn, fstat);
    count();
    return real_fstat(fd, status);
}

int nanosleep(const struct timespec *duration, struct timespec *remaining)
{
    REAL(nanosleep_fn, nanosleep);
    count();
    return real_nanosleep(duration, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *time, struct timespec *remaining)
{
    REAL(clock_nanosleep_fn, clock_nanosleep);
    count();
    return real_clock_nanosleep(clock, flags, time, remaining);
}

int flock(int fd, int operation)
{
    REAL(flock_fn, flock);
    count();
    return real_flock(fd, operation);
}

int close(int fd)
{
    REAL(close_fn, close);
    count();
    return real_close(fd);
}

int open(const char *path, int flags, ...)
{
    REAL(open_fn, open);
    mode_t mode = 0;
    // Fetching an argument that the caller did not pass is undefined behaviour, so va_arg runs
    // only under O_CREAT, when a mode must be there. Otherwise 0 is handed on.
    if ((flags & O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    count();
    return real_open(path, flags, mode);
}
