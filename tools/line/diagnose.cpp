// SPDX-License-Identifier: BSD-3-Clause
#include "line/diagnose.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "line/serial_devices.h"

namespace line {
namespace {

std::string groupName(gid_t gid)
{
    const group *g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string userName(uid_t uid)
{
    const passwd *p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string modeText(mode_t m)
{
    std::string s = S_ISCHR(m) ? "c" : S_ISBLK(m) ? "b" : S_ISDIR(m) ? "d" : "-";
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        s += (m & (0400 >> i)) ? rwx[i] : '-';
    }
    return s;
}

std::string processName(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// Processes holding an flock on the file (from /proc/locks).
std::vector<std::string> lockHolders(const struct stat &st)
{
    std::vector<std::string> pids;
    std::ifstream in("/proc/locks");
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, file;
        fields >> number >> type;
        if (type == "->") {
            continue;   // a waiter, not a holder
        }
        fields >> mode >> access >> pid >> file;
        if (type == "FLOCK" && file == want && std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Other processes that have the device open (from /proc/PID/fd, where readable).
std::vector<std::string> openers(const struct stat &st)
{
    std::vector<std::string> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    const std::string self = std::to_string(getpid());
    while (const dirent *e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent *f = readdir(fds)) {
            struct stat target{};
            if (f->d_name[0] != '.' && stat((fdDir + "/" + f->d_name).c_str(), &target) == 0 &&
                S_ISCHR(target.st_mode) && target.st_rdev == st.st_rdev) {
                pids.push_back(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return pids;
}

std::vector<std::string> describePids(const std::vector<std::string> &pids)
{
    std::vector<std::string> out;
    for (const std::string &pid : pids) {
        out.push_back("PID " + pid + " (" + processName(pid) + ")");
    }
    return out;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
        s += (i ? ", " : "") + items[i];
    }
    return s;
}

void addDeviceList(OpenDiagnosis &d)
{
    const std::vector<std::string> found = serialDevices();
    if (found.empty()) {
        d.hints.push_back("no serial devices found (/dev/serial/by-id/, /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*)");
        return;
    }
    d.hints.push_back("serial devices on this machine: " + joined(found));
}

OpenDiagnosis inUse(const std::vector<std::string> &holders)
{
    OpenDiagnosis d{"in-use", "in use by another process", {}};
    if (holders.empty()) {
        d.hints.push_back("the device is held for exclusive use, by a process this user cannot see");
    } else {
        d.reason = "in use by " + joined(holders);
        d.hints.push_back("stop that program (or let it close the device), or use another port");
    }
    return d;
}

}  // namespace

std::vector<std::string> serialDevices()
{
    // The list `rwtool list` shows; the console is named as such, so that the
    // hint does not offer it as a reader's port.
    std::vector<std::string> found;
    for (const SerialDevice &d : listSerialDevices()) {
        found.push_back(d.console ? d.path + " (the system console, not a reader)" : d.path);
    }
    return found;
}

OpenDiagnosis diagnoseOpen(const std::string &path, bool heldByTool)
{
    const OpenDiagnosis noAnswer{"no-answer", "opened, but the reader did not answer",
                                 {"check that the reader is powered, that its cable is plugged in at both ends, "
                                  "and that it is on this port"}};
    if (heldByTool) {
        return noAnswer;
    }
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            OpenDiagnosis d{"missing", "no such device", {}};
            struct stat link{};
            char target[512];
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && n > 0) {
                d.reason = "no such device: the link points to " + std::string(target, static_cast<size_t>(n)) +
                           ", which does not exist";
            }
            addDeviceList(d);
            return d;
        }
        if (error == EACCES) {
            return {"permission", "permission denied: a folder on the path cannot be searched", {}};
        }
        return {"other", std::strerror(error), {}};
    }
    if (!S_ISCHR(st.st_mode)) {
        OpenDiagnosis d{"not-serial",
                        std::string("not a serial device: ") + (S_ISREG(st.st_mode)   ? "a regular file"
                                                                : S_ISDIR(st.st_mode) ? "a folder"
                                                                                      : "not a character device"),
                        {}};
        addDeviceList(d);
        return d;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            const std::string group = groupName(st.st_gid);
            OpenDiagnosis d{"permission",
                            "permission denied: " + modeText(st.st_mode) + " " + userName(st.st_uid) + " " + group +
                                ", and this user (" + userName(geteuid()) + ") may not read and write it",
                            {}};
            if ((st.st_mode & 060) == 060) {
                d.hints.push_back("members of the group " + group + " may use it: sudo usermod -aG " + group + " " +
                                  userName(geteuid()) + ", then log in again (or run: newgrp " + group + ")");
            } else {
                d.hints.push_back("its mode gives the group " + group +
                                  " no read and write access either; a udev rule (MODE=\"0660\") or the "
                                  "administrator can change that");
            }
            return d;
        }
        if (error == EBUSY) {
            return inUse(describePids(openers(st)));
        }
        if (error == ENXIO || error == ENODEV || error == EIO) {
            OpenDiagnosis d{"missing", std::string("no device behind the node: ") + std::strerror(error) +
                                           " (an adapter unplugged, or a port without hardware)",
                            {}};
            addDeviceList(d);
            return d;
        }
        return {"other", std::strerror(error), {}};
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        OpenDiagnosis d{"not-serial", "not a serial device: a character device that is no terminal", {}};
        addDeviceList(d);
        return d;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        std::vector<std::string> holders = lockHolders(st);
        return inUse(describePids(holders.empty() ? openers(st) : holders));
    }
    flock(fd, LOCK_UN);
    close(fd);
    return noAnswer;
}

}  // namespace line
