// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "platform/read_plan.h"
#include "sim.h"

namespace sim {
namespace {

// Runs a simulated serial line for ten port numbers in one static State, in place of real devices
// and real time. Opening a device gives a handle that the other PLAT_Serial calls map back to its
// port. Those calls go through enter(), which logs them and applies the failures a test has armed.
// A write is stored and handed to the peer, whose queue() calls add time-stamped bytes; reads take
// these in order and move the virtual clock. Tests add devices and set the peer after reset(),
// before the library opens a port.
struct Arrival {
    int64_t atMs;
    uint8_t byte;
};

struct Device {
    bool exists = false;
    PlatformHandle openHandle = PLAT_INVALID_HANDLE;
    PlatformTimeouts timeouts{};
    PlatformLineSettings settings{};
    LineModel lineModel = LineModel::Instant;
    // When the last frame written has left at the line's pace; the first read
    // after it counts its total time-out from no sooner. 0: none pending.
    int64_t frameEndMs = 0;
    LineHistory history = RP_NO_HISTORY;  // what the read plan has learnt of the device
    std::deque<Arrival> input;
    std::vector<Bytes> written;
};

struct State {
    std::array<Device, 10> devices;
    std::map<PlatformHandle, int> handles;  // open handle -> port
    std::set<PlatformHandle> hungUp;        // open handles whose device was pulled out
    PlatformHandle nextHandle = 100;
    Peer *peer = nullptr;
    int64_t now = 0;
    int64_t wallBase = 1'700'000'000;
    int64_t slept = 0;
    int64_t processId = 0;
    std::array<int, static_cast<size_t>(Call::Count)> armedSkip{};
    std::array<bool, static_cast<size_t>(Call::Count)> armed{};
    std::array<int, static_cast<size_t>(Call::Count)> counts{};
    int failCountdown = -1;
    bool waitedForEver = false;
    std::vector<Record> records;
    // Per port: the device it would open is the system console, and named
    // by nobody; "" for none.
    std::array<std::string, 5> consoles;
};

State &state()
{
    static State s;
    return s;
}

// Gives null for a handle that was never opened or is closed, leaving *port as the caller set it.
// Hung-up handles still resolve, so writes and reads test hungUp themselves.
Device *deviceOf(PlatformHandle handle, int *port = nullptr)
{
    auto it = state().handles.find(handle);
    if (it == state().handles.end()) {
        return nullptr;
    }
    if (port) {
        *port = it->second;
    }
    return &state().devices[static_cast<size_t>(it->second)];
}

// Records the call and says whether it is to fail.
bool enter(Call call, int port, int32_t value = 0)
{
    State &s = state();
    Record r{};
    r.call = call;
    r.port = port;
    r.atMs = s.now;
    r.value = value;
    // Logged and counted before a failure is decided, so failed calls show in records() and
    // callCount() too.
    s.records.push_back(r);
    const auto i = static_cast<size_t>(call);
    s.counts[i]++;
    bool fail = false;
    // With failNthCall(2), two calls of any kind take the count to 0, the third fails and leaves
    // -1, which disarms.
    if (s.failCountdown >= 0) {
        if (s.failCountdown == 0) {
            fail = true;
        }
        s.failCountdown--;
    }
    if (s.armed[i]) {
        if (s.armedSkip[i] == 0) {
            s.armed[i] = false;
            fail = true;
        } else {
            s.armedSkip[i]--;
        }
    }
    return fail;
}

int portOf(PlatformHandle handle)
{
    int port = 0;
    deviceOf(handle, &port);
    return port;
}

}  // namespace

const char *callName(Call call)
{
    // In the order of Call; a new enumerator needs its name at the same place here.
    static const char *names[] = {"Open",  "ClearErrors", "Escape", "GetState", "SetState",
                                  "SetTimeouts", "Purge", "Write", "Read", "Close"};
    return call < Call::Count ? names[static_cast<size_t>(call)] : "?";
}

void reset()
{
    // Handle numbers start at 100 again, so a handle kept from before may match a new one.
    state() = State{};
}

void addDevice(int port) { state().devices.at(static_cast<size_t>(port)).exists = true; }
void setConsole(int port, const std::string &device) { state().consoles.at(static_cast<size_t>(port)) = device; }
void removeDevice(int port) { state().devices.at(static_cast<size_t>(port)).exists = false; }
void hangUp(int port)
{
    Device &d = state().devices.at(static_cast<size_t>(port));
    d.exists = false;
    if (d.openHandle != PLAT_INVALID_HANDLE) {
        state().hungUp.insert(d.openHandle);
        d.openHandle = PLAT_INVALID_HANDLE;
    }
    d.input.clear();
}
void setPeer(Peer *peer) { state().peer = peer; }
void setLineModel(int port, LineModel model) { state().devices.at(static_cast<size_t>(port)).lineModel = model; }

int64_t lineTimeMs(int port, size_t bytes)
{
    const PlatformLineSettings &line = state().devices.at(static_cast<size_t>(port)).settings;
    if (line.baudRate == 0) {
        return 0;
    }
    const int64_t bits = 1 + line.byteSize + (line.parity != PLAT_NOPARITY ? 1 : 0) +
                         (line.stopBits == PLAT_TWOSTOPBITS ? 2 : 1);
    const int64_t total = bits * static_cast<int64_t>(bytes) * 1000;
    return (total + line.baudRate - 1) / line.baudRate;
}
int64_t nowMs() { return state().now; }
void advanceMs(int64_t ms) { state().now += ms; }
void setWallClockBase(int64_t seconds) { state().wallBase = seconds; }
void setProcessId(int64_t id) { state().processId = id; }

void queue(int port, const Bytes &bytes, int64_t delayMs, int64_t gapMs)
{
    Device &d = state().devices.at(static_cast<size_t>(port));
    // New bytes line up behind queued ones: at time 100 with the last byte due at 130, a delay of
    // 20 and a gap of 2 give 150, 152 and so on. PLAT_SerialRead looks only at the front, so it
    // needs this order.
    int64_t at = d.input.empty() ? state().now : std::max(state().now, d.input.back().atMs);
    at += delayMs;
    bool first = true;
    for (uint8_t b : bytes) {
        if (!first) {
            at += gapMs;
        }
        first = false;
        d.input.push_back({at, b});
    }
}

size_t pending(int port) { return state().devices.at(static_cast<size_t>(port)).input.size(); }

void failNext(Call call, int skip)
{
    const auto i = static_cast<size_t>(call);
    state().armed[i] = true;
    state().armedSkip[i] = skip;
}

int callCount(Call call) { return state().counts[static_cast<size_t>(call)]; }
void failNthCall(int n) { state().failCountdown = n; }
const std::vector<Record> &records() { return state().records; }

std::vector<Bytes> written(int port) { return state().devices.at(static_cast<size_t>(port)).written; }

void clearWritten()
{
    for (Device &d : state().devices) {
        d.written.clear();
    }
}

int openHandles() { return static_cast<int>(state().handles.size()); }
int64_t sleptMs() { return state().slept; }
bool waitedForEver() { return state().waitedForEver; }

}  // namespace sim

using namespace sim;

PlatformRefusal PLAT_DeviceRefusal(int port)
{
    PlatformRefusal refusal{PLAT_REFUSAL_NONE, {}};
    if (port < 1 || port > 4 || state().consoles[static_cast<size_t>(port)].empty()) {
        return refusal;
    }
    refusal.reason = PLAT_REFUSAL_CONSOLE;
    const std::string &device = state().consoles[static_cast<size_t>(port)];
    std::copy_n(device.begin(), std::min(device.size(), refusal.device.size() - 1), refusal.device.begin());
    return refusal;
}

PlatformHandle PLAT_SerialOpen(const char *deviceName)
{
    int port = 0;
    const std::string name = deviceName ? deviceName : "";
    if (name.size() == 4 && name.compare(0, 3, "COM") == 0 && name[3] >= '0' && name[3] <= '9') {
        port = name[3] - '0';
    }
    if (enter(Call::Open, port)) {
        return PLAT_INVALID_HANDLE;
    }
    if (port == 0 || PLAT_DeviceRefusal(port).reason != PLAT_REFUSAL_NONE) {
        return PLAT_INVALID_HANDLE;
    }
    Device &d = state().devices[static_cast<size_t>(port)];
    if (!d.exists || d.openHandle != PLAT_INVALID_HANDLE) {
        return PLAT_INVALID_HANDLE;
    }
    const PlatformHandle h = state().nextHandle++;
    d.openHandle = h;
    state().handles[h] = port;
    return h;
}

bool PLAT_SerialClearErrors(PlatformHandle handle)
{
    return !enter(Call::ClearErrors, portOf(handle)) && deviceOf(handle);
}

bool PLAT_SerialEscape(PlatformHandle handle, PlatformEscape function)
{
    return !enter(Call::Escape, portOf(handle), function) && deviceOf(handle);
}

// The three steps a device takes, each recorded and each able to fail on its
// own, as the serial layer's failure rows need: the settings read, written
// back with speed and framing as asked, the time-outs set.
bool PLAT_SerialConfigure(PlatformHandle handle, const PlatformLineSettings *settings,
                          const PlatformTimeouts *timeouts)
{
    if (enter(Call::GetState, portOf(handle))) {
        return false;
    }
    Device *d = deviceOf(handle);
    if (!d) {
        return false;
    }
    bool fail = enter(Call::SetState, portOf(handle));
    state().records.back().settings = *settings;
    if (fail) {
        return false;
    }
    fail = enter(Call::SetTimeouts, portOf(handle));
    state().records.back().timeouts = *timeouts;
    if (fail) {
        return false;
    }
    d->timeouts = *timeouts;
    d->settings = *settings;
    return true;
}

bool PLAT_SerialPurge(PlatformHandle handle)
{
    if (enter(Call::Purge, portOf(handle))) {
        return false;
    }
    Device *d = deviceOf(handle);
    if (!d) {
        return false;
    }
    // Only what has arrived by now is in the device's buffer.
    const int64_t now = state().now;
    std::erase_if(d->input, [now](const Arrival &a) { return a.atMs <= now; });
    RP_Forget(d->history, now * RP_NS_PER_MS);
    return true;
}

bool PLAT_SerialWrite(PlatformHandle handle, const uint8_t *bytes, uint32_t length, uint32_t *written)
{
    int port = 0;
    Device *d = deviceOf(handle, &port);
    *written = 0;
    if (enter(Call::Write, port, static_cast<int32_t>(length)) || !d || state().hungUp.contains(handle)) {
        return false;
    }
    Bytes frame(bytes, bytes + length);
    d->written.push_back(frame);
    *written = length;
    State &s = state();
    const int64_t writeStart = s.now;
    const int64_t onLine = d->lineModel == LineModel::Instant ? 0 : lineTimeMs(port, length);
    d->frameEndMs = writeStart + onLine;
    // The peer has the frame once it has crossed the line.
    s.now = d->frameEndMs;
    if (s.peer) {
        s.peer->onFrame(port, frame);
    }
    if (d->lineModel == LineModel::Buffered) {
        s.now = writeStart;
    }
    return true;
}

namespace sim {
namespace {

// The device as the read plan sees it, in virtual time: a look takes what
// has arrived by now, a wait moves the clock to the next arrival or to its
// end. The line keeps no pace the plan could sleep by (its byte time is
// unknown to the plan), so every arrival is waited for.
class VirtualLine {
public:
    explicit VirtualLine(Device &device) : device_(device) {}

    int64_t now() const { return state().now * RP_NS_PER_MS; }

    // Nothing is read ahead: a look takes no more than it has room for.
    uint32_t takeAhead(uint8_t *, uint32_t) { return 0; }

    int32_t take(uint8_t *into, uint32_t room, uint32_t *delivered)
    {
        uint32_t got = 0;
        while (got < room && !device_.input.empty() && device_.input.front().atMs <= state().now) {
            into[got++] = device_.input.front().byte;
            device_.input.pop_front();
        }
        *delivered = got;
        return static_cast<int32_t>(got);
    }

    LineWait wait(int64_t until)
    {
        if (!device_.input.empty() && (until == RP_NEVER || device_.input.front().atMs * RP_NS_PER_MS <= until)) {
            state().now = std::max(state().now, device_.input.front().atMs);
            return LINE_READABLE;
        }
        if (until == RP_NEVER) {
            // Nothing will ever come: the real line would wait for ever.
            state().waitedForEver = true;
            return LINE_FAILED;
        }
        state().now = std::max(state().now, (until + RP_NS_PER_MS - 1) / RP_NS_PER_MS);
        return LINE_TIMEOUT;
    }

    void sleep(int64_t until) { state().now = std::max(state().now, (until + RP_NS_PER_MS - 1) / RP_NS_PER_MS); }

private:
    Device &device_;
};

}  // namespace
}  // namespace sim

bool PLAT_SerialRead(PlatformHandle handle, uint8_t *bytes, uint32_t length, uint32_t *received)
{
    int port = 0;
    Device *d = deviceOf(handle, &port);
    *received = 0;
    if (enter(Call::Read, port, static_cast<int32_t>(length)) || !d || state().hungUp.contains(handle)) {
        return false;
    }
    // The first read after a write: its total counts from the frame's end.
    const ReadTerms terms{d->timeouts, 0, d->frameEndMs * RP_NS_PER_MS, 0};
    d->frameEndMs = 0;
    VirtualLine line(*d);
    return RP_Read(terms, d->history, line, bytes, length, received);
}

bool PLAT_SerialClose(PlatformHandle handle)
{
    // A hung-up device has already lost its openHandle and may have been added and opened again,
    // so that field is left alone here. An armed failure is used up but does not change the
    // result.
    if (state().hungUp.erase(handle) != 0) {
        (void)enter(Call::Close, portOf(handle));
        state().handles.erase(handle);
        return true;
    }
    int port = 0;
    Device *d = deviceOf(handle, &port);
    const bool fail = enter(Call::Close, port);
    if (!d) {
        return false;
    }
    // The handle is gone either way, as a failed close(2) releases the descriptor.
    d->openHandle = PLAT_INVALID_HANDLE;
    state().handles.erase(handle);
    return !fail;
}

void PLAT_SleepMs(uint32_t milliseconds)
{
    state().now += milliseconds;
    state().slept += milliseconds;
}

// Whole seconds only: at 1999 ms the clock has added 1.
int64_t PLAT_WallClockSeconds() { return state().wallBase + state().now / 1000; }

int64_t PLAT_ProcessId() { return state().processId; }

int64_t PLAT_MonotonicMs() { return state().now; }
