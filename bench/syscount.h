// SPDX-License-Identifier: BSD-3-Clause
// System calls made by one thread, counted where the library calls libc.
//
// The benchmark program defines the libc functions that the POSIX backend
// uses; the shared library's calls bind to these definitions, which count
// and pass the call on. Only the thread that switched counting on is
// counted, so the emulator's own thread does not show.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void syscount_start(void);
// Stops counting; returns the calls counted since syscount_start.
unsigned long syscount_stop(void);
// Since syscount_start: how often a write followed a read, and the time from
// the end of that read to the start of the write, in all (the host's own
// turnaround between the end of a reply and the next block).
void syscount_turnarounds(unsigned long *count, long long *totalNs);

#ifdef __cplusplus
}
#endif
