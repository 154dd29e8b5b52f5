// SPDX-License-Identifier: BSD-3-Clause
// A capture of rwsniff (JSON lines) written anew offline: as pcapng for
// Wireshark, as JSON lines again, either of them redacted.
#pragma once

#include <string>

#include "sniffer.h"

namespace sniff {

// Reads the capture in `file`, writes options.pcapng and options.capture
// (either may be empty) with options.redact; returns the exit status.
// Errors go to standard error.
int convertCapture(const std::string &file, const SniffOptions &options);

}  // namespace sniff
