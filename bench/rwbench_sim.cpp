// SPDX-License-Identifier: BSD-3-Clause
// rwbench_sim: the benchmark's APDUs on the simulated line in virtual time,
// for instruction counts that do not depend on the machine's load:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='PLAT_*' rwbench_sim
//
// Collection is on during each measured RW_Transmit only, and the toggle on
// the platform's functions takes the simulated platform (with the reader
// model behind it, which answers inside the write) out again: what is counted
// is the library's own work. The counts are zeroed before a workload and
// dumped after it, named "group|label|repetitions". Outside valgrind the
// program runs the same exchanges and checks their replies.
#include <cstdio>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "emulator_peer.h"
#include "interface/interface.h"
#include "reset.h"
#include "rwdriver.h"
#include "workloads.h"

namespace {

using bench::Bytes;

constexpr uint32_t kPort = 1;
constexpr int kRepetitions = 5;

bool ok(const char *call, uint32_t result)
{
    if (result != RW_OK) {
        std::fprintf(stderr, "rwbench_sim: %s returned 0x%04X\n", call, result);
    }
    return result == RW_OK;
}

bool transmit(const Bytes &apdu, Bytes *reply)
{
    static uint8_t buffer[8192];
    uint32_t length = 0;
    const uint32_t r = RW_Transmit(kPort, 1, 1, static_cast<int32_t>(apdu.size()), apdu.data(), &length, buffer);
    reply->assign(buffer, buffer + length);
    return ok("RW_Transmit", r);
}

bool runWorkload(const bench::Workload &w)
{
    sim::resetLibraryState();
    RW_EntryPoint(ENTRY_PROCESS_ATTACH);
    sim::addDevice(static_cast<int>(kPort));
    sim::EmulatorPeer peer(w.config);
    sim::setPeer(&peer);
    bool good = ok("RW_Open", RW_Open(kPort)) && ok("RW_Activate", RW_Activate(kPort, 1, 1, 0x10, 0));
    Bytes reply;
    for (const Bytes &apdu : w.setup) {
        good = good && transmit(apdu, &reply);
    }
    CALLGRIND_ZERO_STATS;
    for (int i = 0; good && i < kRepetitions; ++i) {
        CALLGRIND_TOGGLE_COLLECT;
        good = transmit(w.apdu, &reply);
        CALLGRIND_TOGGLE_COLLECT;
        good = good && reply.size() == w.replyBytes && (reply[reply.size() - 2] << 8 | reply.back()) == w.sw;
    }
    const std::string name = w.group + "|" + w.label + "|" + std::to_string(kRepetitions);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    good = ok("RW_Deactivate", RW_Deactivate(kPort, 1, 1)) && good;
    good = ok("RW_Close", RW_Close(kPort)) && good;
    sim::setPeer(nullptr);
    sim::reset();
    std::printf("%-14s %-30s %s\n", w.group.c_str(), w.label.c_str(), good ? "ok" : "FAILED");
    return good;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    int failures = 0;
    for (const bench::Workload &w : bench::workloads(quick)) {
        if (w.kind == bench::Kind::Apdu && !runWorkload(w)) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
