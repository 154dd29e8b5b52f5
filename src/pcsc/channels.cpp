// SPDX-License-Identifier: BSD-3-Clause
// The table of channels and its locks: which Lun is which channel on which
// port, making and freeing channels, and finding one with its lock held.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "interface/query.h"
#include "pcsc/pcsc.h"
#include "rwdriver.h"

// An entry's index also picks its lock in channelLocks. Opening and closing rewrite an entry with
// both its channel's lock and tableLock held, so either lock is enough to read used, lun and port.
std::array<PcscChannel, PCSC_CHANNEL_COUNT> PcscChannels{};

namespace {

// Taken after a channel's lock, never held while waiting for one: opening and closing lock the
// table with a channel already held, so the opposite order could deadlock.
std::mutex tableLock;
std::array<std::mutex, PCSC_CHANNEL_COUNT> channelLocks;

// Needs tableLock held, or the answer may be out of date before the port is claimed.
bool portTaken(int32_t port)
{
    // A channel whose link is closed still owns its port, which the core alone would report as not
    // open.
    const bool ours = std::any_of(PcscChannels.begin(), PcscChannels.end(),
                                  [port](const PcscChannel &c) { return c.used && c.port == port; });
    return ours || PCSC_PortOpen(port);
}

bool portValid(int32_t port)
{
    return port >= static_cast<int32_t>(RW_PORT_FIRST) && port <= static_cast<int32_t>(RW_PORT_LAST);
}

// The lowest port not taken, or 0 when there is none.
int32_t freePort()
{
    for (auto port = static_cast<int32_t>(RW_PORT_FIRST); port <= static_cast<int32_t>(RW_PORT_LAST); ++port) {
        if (!portTaken(port)) {
            return port;
        }
    }
    return 0;
}

// The entry is only a candidate once tableLock is released: another open may fill it first, so
// PCSC_OpenChannel looks at used again.
PcscChannel *freeChannel()
{
    for (PcscChannel &c : PcscChannels) {
        if (!c.used) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

bool PCSC_PortOpen(int32_t port)
{
    RwPortInfo info{};
    // A port the core is busy with is taken as well.
    return !RW_QueryPort(static_cast<uint32_t>(port), &info) || info.open;
}

// Takes the distance from the start of the table, so the reference must be to an entry of
// PcscChannels itself, not to a copy.
size_t PCSC_IndexOf(const PcscChannel &channel) { return static_cast<size_t>(&channel - PcscChannels.data()); }

// Takes no lock, so no other call may be using the table meanwhile.
void PCSC_Reset() { PcscChannels.fill(PcscChannel{}); }

// A Lun with slot bits set finds nothing, as a reader has just one slot. Callers hold tableLock
// for the search.
PcscChannel *PCSC_ChannelOf(DWORD lun)
{
    if ((lun & PCSC_SLOT_MASK) != 0) {
        return nullptr;
    }
    for (PcscChannel &c : PcscChannels) {
        if (c.used && c.lun == lun) {
            return &c;
        }
    }
    return nullptr;
}

// Finds the entry under tableLock, lets go of it, then waits for the channel's own lock, so a long
// call on one reader does not keep the table from the others. Callers must test the holder before
// using it.
PcscHeldChannel::PcscHeldChannel(DWORD lun)
{
    size_t index = 0;
    {
        const std::lock_guard<std::mutex> table(tableLock);
        const PcscChannel *found = PCSC_ChannelOf(lun);
        if (found == nullptr) {
            return;
        }
        index = PCSC_IndexOf(*found);
    }
    lock_ = std::unique_lock<std::mutex>(channelLocks[index]);
    // Closed, or closed and made anew for another Lun, while this waited.
    PcscChannel &channel = PcscChannels[index];
    if (channel.used && channel.lun == lun) {
        channel_ = &channel;
    } else {
        // Released at once, so that an empty holder does not block the entry's present user.
        lock_.unlock();
    }
}

// A wantedPort of 0 asks for any free port. Once the entry is made the answer is success, even if
// the reader could not be brought up: the channel stays in the table.
RESPONSECODE PCSC_OpenChannel(DWORD lun, const char *path, int32_t wantedPort)
{
    // The longest path accepted is PCSC_PATH_SIZE - 1 characters, which leaves room for the
    // terminating zero.
    const size_t pathLength = path != nullptr ? std::strlen(path) : 0;
    // A path too long to keep whole names another device.
    if ((lun & PCSC_SLOT_MASK) != 0 || pathLength >= PCSC_PATH_SIZE) {
        return IFD_COMMUNICATION_ERROR;
    }
    size_t index = 0;
    {
        const std::lock_guard<std::mutex> table(tableLock);
        const PcscChannel *free = freeChannel();
        if (free == nullptr) {
            return IFD_COMMUNICATION_ERROR;
        }
        index = PCSC_IndexOf(*free);
    }
    const std::lock_guard<std::mutex> held(channelLocks[index]);
    PcscChannel &channel = PcscChannels[index];
    {
        const std::lock_guard<std::mutex> table(tableLock);
        // Another channel may have been made meanwhile.
        const int32_t port = wantedPort != 0 ? wantedPort : freePort();
        // Checked and claimed under one hold of tableLock, so two opens cannot end up with the
        // same Lun or port.
        if (channel.used || PCSC_ChannelOf(lun) != nullptr || !portValid(port) || portTaken(port)) {
            return IFD_COMMUNICATION_ERROR;
        }
        // Without a path the port's own device is meant, not what an earlier
        // reader bound to it.
        if (!RW_BindDevice(static_cast<uint32_t>(port), path)) {
            // The entry has not been written yet, so it is still free after a failed binding.
            return IFD_COMMUNICATION_ERROR;
        }
        channel = PcscChannel{.used = true,
                              .lun = lun,
                              .port = port,
                              .bound = path != nullptr,
                              .powered = false,
                              .atrInSlot = false,
                              .link = PcscLink::Closed,
                              .retryAtMs = 0,
                              .problem = PcscProblem::None,
                              .loggedPresence = IFD_SUCCESS,
                              .path = {}};
        std::copy_n(path != nullptr ? path : "", pathLength, channel.path.begin());
    }
    (void)PCSC_BringUp(channel);
    return IFD_SUCCESS;
}

// The caller holds the channel's lock. The entry is freed whatever code is returned, so a failed
// close cannot be tried again under this Lun.
RESPONSECODE PCSC_CloseChannel(PcscChannel &channel)
{
    RESPONSECODE code = IFD_SUCCESS;
    if (channel.link != PcscLink::Closed) {
        if (channel.powered) {
            (void)RW_Deactivate(PCSC_PortArgument(channel), PCSC_SLOT, PCSC_CARD);
        }
        const uint32_t closed = RW_Close(PCSC_PortArgument(channel));
        // A port that a failed line setting closed already is closed all the same.
        code = closed == RW_OK || closed == RW_ERR_NOT_OPEN ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    }
    // Logged before the entry is cleared, since the label is made from its port and path.
    PCSC_LogOutcome(channel, "IFDHCloseChannel", code);
    const std::lock_guard<std::mutex> table(tableLock);
    // The binding goes while the entry still claims the port; afterwards it could undo that of a
    // new channel.
    if (channel.bound) {
        (void)RW_BindDevice(PCSC_PortArgument(channel), nullptr);
    }
    channel = PcscChannel{};
    return code;
}

// The label's path points into the channel, so it is good only until the entry is cleared or
// reused.
PcscLabel PCSC_LabelOf(const PcscChannel &channel)
{
    PcscLabel label{};
    (void)std::snprintf(label.port.data(), label.port.size(), "COM%d", static_cast<int>(channel.port));
    label.path = channel.bound ? channel.path.data() : nullptr;
    return label;
}

void PCSC_LogOutcome(const PcscChannel &channel, const char *call, RESPONSECODE code)
{
    PCSC_LOG_READER(PCSC_LOG_DEBUG, channel, "%s: %s", call, PCSC_CodeName(code));
}
