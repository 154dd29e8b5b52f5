// SPDX-License-Identifier: BSD-3-Clause
#include "line/serial_devices.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace line {
namespace {

// Every other process's open character devices, by device number: one pass
// over /proc for the whole list.
std::vector<std::pair<dev_t, std::string>> openDevices()
{
    std::vector<std::pair<dev_t, std::string>> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const std::string self = std::to_string(getpid());
    while (const dirent *e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        std::vector<dev_t> seen;
        while (const dirent *f = readdir(fds)) {
            struct stat target{};
            if (f->d_name[0] != '.' && stat((fdDir + "/" + f->d_name).c_str(), &target) == 0 &&
                S_ISCHR(target.st_mode) && std::find(seen.begin(), seen.end(), target.st_rdev) == seen.end()) {
                seen.push_back(target.st_rdev);
                found.emplace_back(target.st_rdev, describeProcess(pid));
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ttyNodes()
{
    std::vector<std::string> ttys;
    for (const std::string &n : entries("/dev")) {
        for (const char *prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
            const size_t p = std::strlen(prefix);
            if (n.rfind(prefix, 0) == 0 && n.size() > p && n.find_first_not_of("0123456789", p) == std::string::npos) {
                ttys.push_back("/dev/" + n);
            }
        }
    }
    // Adapters first, and ttyS2 before ttyS10.
    auto rank = [](const std::string &a) { return a.find("USB") != std::string::npos ? 0 : a.find("ACM") != std::string::npos ? 1 : 2; };
    std::sort(ttys.begin(), ttys.end(), [&](const std::string &a, const std::string &b) {
        if (rank(a) != rank(b)) {
            return rank(a) < rank(b);
        }
        const size_t da = a.find_first_of("0123456789");
        const size_t db = b.find_first_of("0123456789");
        return std::strtoul(a.c_str() + da, nullptr, 10) < std::strtoul(b.c_str() + db, nullptr, 10);
    });
    return ttys;
}

std::string resolved(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

std::string describeProcess(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return "PID " + pid + " (" + (name.empty() ? "?" : name) + ")";
}

std::vector<std::string> processesHolding(dev_t device)
{
    std::vector<std::string> holders;
    for (const auto &[node, holder] : openDevices()) {
        if (node == device) {
            holders.push_back(holder);
        }
    }
    return holders;
}

std::vector<std::string> consoleDevices()
{
    // The kernel's active consoles, by name ("tty0 ttyS0"); tty0 and the
    // virtual terminals are no serial devices and do not matter here.
    std::vector<std::string> found;
    std::ifstream in("/sys/class/tty/console/active");
    for (std::string name; in >> name;) {
        const std::string path = resolved("/dev/" + name);
        if (!path.empty()) {
            found.push_back(path);
        }
    }
    return found;
}

std::vector<SerialDevice> listSerialDevices(const std::vector<std::string> &linkDirs)
{
    std::vector<std::string> links;
    std::vector<std::string> dirs{"/dev/serial/by-id"};
    dirs.insert(dirs.end(), linkDirs.begin(), linkDirs.end());
    for (const std::string &dir : dirs) {
        for (const std::string &name : entries(dir)) {
            struct stat st{};
            const std::string path = dir + "/" + name;
            if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                links.push_back(path);
            }
        }
    }
    const std::vector<std::string> consoles = consoleDevices();
    const auto open = openDevices();
    std::vector<SerialDevice> list;
    auto add = [&](const std::string &path, bool link) {
        SerialDevice d;
        d.path = path;
        const std::string node = resolved(path);
        if (link) {
            d.target = node.empty() ? "(missing)" : node;
        }
        d.console = !node.empty() && std::find(consoles.begin(), consoles.end(), node) != consoles.end();
        struct stat st{};
        if (!node.empty() && stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            for (const auto &[device, holder] : open) {
                if (device == st.st_rdev) {
                    d.holders.push_back(holder);
                }
            }
        }
        list.push_back(d);
    };
    for (const std::string &l : links) {
        add(l, true);
    }
    for (const std::string &t : ttyNodes()) {
        add(t, false);
    }
    return list;
}

}  // namespace line
