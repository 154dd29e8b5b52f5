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
#include "platform/device_check.h"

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
    // The cause is the shared classification's (the PC/SC driver's log says
    // the same); what follows only adds the details a user can act on.
    const DeviceCheck check = heldByTool ? DeviceCheck{DeviceCause::Usable, 0, 0} : PLAT_CheckDevice(path.c_str());
    const std::string cause = PLAT_DeviceCauseText(check.cause);
    struct stat st{};
    const bool seen = stat(path.c_str(), &st) == 0;
    switch (check.cause) {
    case DeviceCause::Usable:
        return {"no-answer", cause, {PLAT_DeviceCauseHint(check.cause)}};
    case DeviceCause::Missing: {
        OpenDiagnosis d{"missing", cause, {}};
        struct stat link{};
        char target[512];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (seen) {
            d.reason = "no device behind the node: " + std::string(std::strerror(check.error)) +
                       " (an adapter unplugged, or a port without hardware)";
        } else if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && n > 0) {
            d.reason = cause + ": the link points to " + std::string(target, static_cast<size_t>(n)) +
                       ", which does not exist";
        }
        addDeviceList(d);
        return d;
    }
    case DeviceCause::Permission: {
        if (!seen) {
            return {"permission", cause + ": a folder on the path cannot be searched", {}};
        }
        const std::string group = groupName(st.st_gid);
        OpenDiagnosis d{"permission",
                        cause + ": " + modeText(st.st_mode) + " " + userName(st.st_uid) + " " + group +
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
    case DeviceCause::InUse: {
        std::vector<std::string> holders;
        if (check.holder > 0) {
            holders.push_back(describeProcess(std::to_string(check.holder)));
        } else if (seen) {
            holders = processesHolding(st.st_rdev);
        }
        return inUse(holders);
    }
    case DeviceCause::NotSerial: {
        const char *what = !seen                 ? "not a character device"
                           : S_ISREG(st.st_mode) ? "a regular file"
                           : S_ISDIR(st.st_mode) ? "a folder"
                           : S_ISCHR(st.st_mode) ? "a character device that is no terminal"
                                                 : "not a character device";
        OpenDiagnosis d{"not-serial", cause + ": " + what, {}};
        addDeviceList(d);
        return d;
    }
    case DeviceCause::Other: break;
    }
    return {"other", std::strerror(check.error), {}};
}

std::string openFailureText(const std::string &path, const std::string &openError, const std::string &indent)
{
    const OpenDiagnosis d = diagnoseOpen(path);
    if (d.kind == "no-answer") {
        return openError + "\n";
    }
    std::string text = path + ": " + d.reason + "\n";
    for (const std::string &h : d.hints) {
        text += indent + "hint: " + h + "\n";
    }
    return text;
}

}  // namespace line
