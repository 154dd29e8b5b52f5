// SPDX-License-Identifier: BSD-3-Clause
// Why a serial device could not be put into service, found out by looking at
// the device itself: the library reports only that opening failed.
#pragma once

#include <string>
#include <vector>

namespace line {

struct OpenDiagnosis {
    std::string kind;     // "missing", "permission", "in-use", "not-serial", "no-answer", "other"
    std::string reason;   // "no such device", ...
    std::vector<std::string> hints;
};

// The device at path, looked at after opening it failed. heldByTool: the
// tool holds the device itself (its line relay), so it could be opened.
OpenDiagnosis diagnoseOpen(const std::string &path, bool heldByTool = false);

// What a tool prints when it could not open the device itself: "PATH:
// reason", then "hint: ..." lines, each line after indent. openError is
// what the open said; it stands when the device looks usable from outside
// (a setting it refused).
std::string openFailureText(const std::string &path, const std::string &openError, const std::string &indent);

// The serial devices that exist on this machine, for a hint: those of
// listSerialDevices(), the system console marked as such.
std::vector<std::string> serialDevices();

}  // namespace line
