// SPDX-License-Identifier: BSD-3-Clause
// The serial devices of the machine, for `rwtool list` and the hints of a
// failed open: the stable links of /dev/serial/by-id (and of any folder asked
// for) and the tty nodes, each with what stands against using it as a
// reader's port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace line {

struct SerialDevice {
    std::string path;
    std::string target;                 // for a link: the node it names, else empty
    bool console = false;               // the system console: not a reader's port
    std::vector<std::string> holders;   // "PID 123 (name)" of other processes that have it open
};

// Links first (those of /dev/serial/by-id, then those in linkDirs), then the
// tty nodes (ttyUSB, ttyACM, ttyS) in number order.
std::vector<SerialDevice> listSerialDevices(const std::vector<std::string> &linkDirs = {});

// "PID 123 (name)" of every other process that has the character device
// open, as far as /proc lets this user see.
std::vector<std::string> processesHolding(dev_t device);

// "PID 123 (name)".
std::string describeProcess(const std::string &pid);

// The nodes the kernel sends its console to ("/dev/ttyS0"), resolved.
std::vector<std::string> consoleDevices();

}  // namespace line
