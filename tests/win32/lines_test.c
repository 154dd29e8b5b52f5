// SPDX-License-Identifier: BSD-3-Clause
/* What rwdriver.dll asks of the Windows serial API, seen from inside: the
 * test replaces the DLL's own imports of CreateFileA, GetCommState,
 * SetCommState, SetCommTimeouts, EscapeCommFunction, WriteFile and
 * CloseHandle with recorders that pass each call on.
 *
 * COM2 carries the emulated reader with the T=1 card, COM3 the one with the
 * T=0 card; COM1 and COM4 are mapped to nothing. Ports 2 and 3 are opened
 * and used, then FreeLibrary must close both, port 2 first, each with the
 * closing command D0 32.
 *
 * A pseudo-terminal cannot hold parity: the recorder hands Wine the
 * settings the DLL asked for without it, after recording what was asked. */
#include <stdint.h>
#include <string.h>
#include <windows.h>

#include "rwdriver.h"
#include "imports.h"
#include "wintest.h"

// Seven recorders append to one shared log, events, in the order the calls are made, and each
// entry carries the kind of call it came from. main installs the recorders before it calls an
// export, drives two ports through opening, activation, one command and unloading, and only then
// judges the log. A position in the log serves as a time: the checks compare indices to tell which
// call came first. The log has no lock, so it relies on main making its calls one after another on
// one thread.
enum EventKind { EV_CREATE, EV_GETSTATE, EV_SETSTATE, EV_TIMEOUTS, EV_ESCAPE, EV_WRITE, EV_CLOSE };

// One recorded call. kind decides which fields carry data; the others stay zero from record(), and
// checkUnload depends on that when it compares value for writes and closes.
struct Event {
    enum EventKind kind;
    HANDLE handle;
    DWORD value;       /* escape function */
    DCB dcb;           /* read or asked for */
    COMMTIMEOUTS timeouts;
    // The first bytes of a written frame. length keeps the full count even when the copy is cut at
    // 260; a T=1 block with a one-byte checksum needs at most 3 + 254 + 1 = 258.
    uint8_t frame[260];
    DWORD length;
    char name[16];
    DWORD access, share, disposition, flags;
    int nullPointers; /* security attributes and template both NULL */
};

#define EVENT_CAPACITY 512
// Static storage, so the pointers record() hands out stay valid for the whole run and nobody frees
// them.
static struct Event events[EVENT_CAPACITY];
static int eventCount;
static int eventOverflow;

// Claims the next log entry, or returns NULL once the log is full. Each hook must cope with NULL
// and still pass the call on, so a full log never changes what the DLL experiences; main reports
// the overflow at the end.
static struct Event *record(enum EventKind kind, HANDLE handle)
{
    if (eventCount == EVENT_CAPACITY) {
        eventOverflow = 1;
        return NULL;
    }
    struct Event *e = &events[eventCount++];
    // Clearing the entry also ends name with a zero byte, since strncpy in hookCreateFileA fills
    // at most 15 of its 16 bytes.
    memset(e, 0, sizeof *e);
    e->kind = kind;
    e->handle = handle;
    return e;
}

// The addresses found in the DLL's import table before it was patched. They are NULL until
// installHooks has run, so no hook may be reached earlier.
static HANDLE(WINAPI *realCreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
static BOOL(WINAPI *realGetCommState)(HANDLE, LPDCB);
static BOOL(WINAPI *realSetCommState)(HANDLE, LPDCB);
static BOOL(WINAPI *realSetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
static BOOL(WINAPI *realEscapeCommFunction)(HANDLE, DWORD);
static BOOL(WINAPI *realWriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
static BOOL(WINAPI *realCloseHandle)(HANDLE);

static HANDLE WINAPI hookCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile)
{
    // The real call goes first because the entry needs the handle it returns; a failed opening is
    // logged too, with INVALID_HANDLE_VALUE.
    const HANDLE handle = realCreateFileA(name, access, share, security, disposition, flags, templateFile);
    struct Event *e = record(EV_CREATE, handle);
    if (e != NULL) {
        strncpy(e->name, name != NULL ? name : "(null)", sizeof e->name - 1);
        e->access = access;
        e->share = share;
        e->disposition = disposition;
        e->flags = flags;
        e->nullPointers = security == NULL && templateFile == NULL;
    }
    return handle;
}

/* The device reports XON/XOFF on, as a port that another program left so
 * would: the DLL must switch it off all the same. */
static BOOL WINAPI hookGetCommState(HANDLE handle, LPDCB dcb)
{
    const BOOL ok = realGetCommState(handle, dcb);
    if (ok) {
        dcb->fOutX = TRUE;
        dcb->fInX = TRUE;
    }
    // Recorded after the two flags are forced on, so the entry holds exactly what the DLL was
    // given. checkTransfers builds its expected settings from this copy. After a failed call the
    // entry keeps an all-zero DCB.
    struct Event *e = record(EV_GETSTATE, handle);
    if (e != NULL && ok) {
        e->dcb = *dcb;
    }
    return ok;
}

static BOOL WINAPI hookSetCommState(HANDLE handle, LPDCB dcb)
{
    // Recorded before parity is taken out, so the log shows the DLL's own request. The change is
    // made on a copy, which leaves the caller's structure as it was.
    struct Event *e = record(EV_SETSTATE, handle);
    if (e != NULL) {
        e->dcb = *dcb;
    }
    DCB withoutParity = *dcb;
    withoutParity.Parity = NOPARITY;
    return realSetCommState(handle, &withoutParity);
}

static BOOL WINAPI hookSetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts)
{
    struct Event *e = record(EV_TIMEOUTS, handle);
    if (e != NULL) {
        e->timeouts = *timeouts;
    }
    return realSetCommTimeouts(handle, timeouts);
}

static BOOL WINAPI hookEscapeCommFunction(HANDLE handle, DWORD function)
{
    struct Event *e = record(EV_ESCAPE, handle);
    if (e != NULL) {
        e->value = function;
    }
    return realEscapeCommFunction(handle, function);
}

static BOOL WINAPI hookWriteFile(HANDLE handle, LPCVOID bytes, DWORD length, LPDWORD written,
                                 LPOVERLAPPED overlapped)
{
    struct Event *e = record(EV_WRITE, handle);
    if (e != NULL) {
        e->length = length;
        memcpy(e->frame, bytes, length < sizeof e->frame ? length : sizeof e->frame);
    }
    return realWriteFile(handle, bytes, length, written, overlapped);
}

static BOOL WINAPI hookCloseHandle(HANDLE handle)
{
    (void)record(EV_CLOSE, handle);
    // The entry is made before the handle is closed and keeps only its value, which is enough to
    // compare it with the one from the opening.
    return realCloseHandle(handle);
}

// Returns 1 when all imports are replaced and 0 at the first that is missing. Hooks already placed
// then stay in place, and main ends without calling an export. Each real pointer is filled just
// after its import is switched, so the DLL must not be making calls meanwhile.
static int installHooks(HMODULE module)
{
#define HOOK(name)                                                                                  \
    do {                                                                                            \
        const ULONG_PTR previous = replaceImport(module, "KERNEL32.dll", #name, (ULONG_PTR)hook##name); \
        CHECK(previous != 0, "rwdriver.dll does not import " #name " from KERNEL32.dll");           \
        if (previous == 0) {                                                                        \
            return 0;                                                                               \
        }                                                                                           \
        real##name = (__typeof__(real##name))previous;                                              \
    } while (0)
    HOOK(CreateFileA);
    HOOK(GetCommState);
    HOOK(SetCommState);
    HOOK(SetCommTimeouts);
    HOOK(EscapeCommFunction);
    HOOK(WriteFile);
    HOOK(CloseHandle);
#undef HOOK
    return 1;
}

/* Read time-outs by route, as the exchange driver chooses them: reader
 * commands and S-block requests; a reader command carrying a T=0 command;
 * blocks to the T=1 card, whose ATR (TB3 0x45: BWI 4, CWI 5) gives a block
 * waiting time of 1757 ms and a character waiting time below 100 ms. */
enum { ROUTE_READER_TOTAL = 2000, ROUTE_READER_LONG_TOTAL = 5000, ROUTE_CARD_TOTAL = 1757, INTERVAL = 100 };

// Four bytes is the shortest T=1 block: address, control, length and a one-byte checksum.
static int isFrameTo(const struct Event *e, uint8_t nad) { return e->length >= 4 && e->frame[0] == nad; }
// The top bits of the control byte tell the block types apart: 0x40 is an I-block, 0x80 an
// R-block, 0xC1 an S-block.
static int isIBlock(const struct Event *e) { return (e->frame[1] & 0x80) == 0; }
static int isSBlock(const struct Event *e) { return (e->frame[1] & 0xC0) == 0xC0; }
static int carriesCommand(const struct Event *e, uint8_t code)
{
    // The length byte must cover both command bytes before they are compared. A block 12 00 02 D0
    // 32 plus checksum carries command 0x32; one with length 1 carries none, whatever follows.
    return isIBlock(e) && e->frame[2] >= 2 && e->frame[3] == 0xD0 && e->frame[4] == code;
}

/* Every frame written: the settings and time-outs of its transfer come
 * first, on its handle, read then written, as 9600 8E1 without XON/XOFF
 * and every other field as read. */
static void checkTransfers(int from, int to, int *framesChecked)
{
    // Indices of the latest settings read, settings write and time-outs since the last frame; -1
    // means not seen yet. They are not kept per handle, so a call on the other port would show up
    // in the handle check below.
    int state = -1;
    int timeouts = -1;
    int read = -1;
    unsigned expectedTotal = ROUTE_READER_TOTAL;
    for (int i = from; i < to; ++i) {
        const struct Event *e = &events[i];
        if (e->kind == EV_GETSTATE) {
            read = i;
        } else if (e->kind == EV_SETSTATE) {
            state = i;
        } else if (e->kind == EV_TIMEOUTS) {
            timeouts = i;
        }
        if (e->kind != EV_WRITE) {
            continue;
        }
        // Counted before the checks, so the total covers every write, including frames that fail
        // them.
        ++*framesChecked;
        CHECK(read >= 0 && state > read && timeouts > state, "frame %d: settings not read, set, timed in order", i);
        // With an index still at -1 the checks below would read in front of the array, so they are
        // skipped for this frame.
        if (read < 0 || state <= read || timeouts <= state) {
            continue;
        }
        const DCB *asked = &events[state].dcb;
        CHECK(events[read].handle == e->handle && events[state].handle == e->handle &&
                  events[timeouts].handle == e->handle,
              "frame %d: settings applied to another handle", i);
        CHECK_EQ_HEX(asked->BaudRate, 9600, "BaudRate");
        CHECK_EQ_HEX(asked->ByteSize, 8, "ByteSize");
        CHECK_EQ_HEX(asked->Parity, EVENPARITY, "Parity");
        CHECK_EQ_HEX(asked->StopBits, ONESTOPBIT, "StopBits");
        CHECK(asked->fOutX == 0 && asked->fInX == 0, "frame %d: XON/XOFF left on", i);
        // Start from what the DLL read and change only the fields it is meant to change; comparing
        // the whole structure then catches any other altered field. XON/XOFF was forced on in the
        // copy read, so a DLL that merely left those flags alone would fail here.
        DCB expected = events[read].dcb;
        expected.BaudRate = 9600;
        expected.ByteSize = 8;
        expected.Parity = EVENPARITY;
        expected.StopBits = ONESTOPBIT;
        expected.fOutX = 0;
        expected.fInX = 0;
        CHECK(memcmp(&expected, asked, sizeof expected) == 0,
              "frame %d: a setting other than speed, framing and XON/XOFF changed (DTR control %u->%u, RTS control %u->%u)",
              i, (unsigned)events[read].dcb.fDtrControl, (unsigned)asked->fDtrControl,
              (unsigned)events[read].dcb.fRtsControl, (unsigned)asked->fRtsControl);

        /* The route is that of the exchange the frame belongs to: an I-block
         * opens it, R-blocks stay in it, S-block requests are route 0. */
        if (isSBlock(e)) {
            expectedTotal = ROUTE_READER_TOTAL;
        } else if (isIBlock(e)) {
            // An I-block to address 00 expects 1757, one to the reader with D0 23 expects 5000,
            // and any other expects 2000. An R-block reaches neither branch and keeps the last
            // value: after a block to the card it is still checked against 1757.
            expectedTotal = isFrameTo(e, 0x00)        ? ROUTE_CARD_TOTAL
                            : carriesCommand(e, 0x23) ? ROUTE_READER_LONG_TOTAL
                                                      : ROUTE_READER_TOTAL;
        }
        const COMMTIMEOUTS *t = &events[timeouts].timeouts;
        // With a read multiplier of 0 the read limit does not depend on the number of bytes asked
        // for. The write limit does: 10 ms a byte, so 50 ms for a frame of 5 bytes.
        CHECK(t->ReadIntervalTimeout == INTERVAL && t->ReadTotalTimeoutMultiplier == 0 &&
                  t->ReadTotalTimeoutConstant == expectedTotal && t->WriteTotalTimeoutMultiplier == 10 &&
                  t->WriteTotalTimeoutConstant == 0,
              "frame %d (NAD %02X PCB %02X): time-outs %lu/%lu/%lu/%lu/%lu, expected %u/0/%u/10/0", i,
              e->frame[0], e->frame[1], (unsigned long)t->ReadIntervalTimeout,
              (unsigned long)t->ReadTotalTimeoutMultiplier, (unsigned long)t->ReadTotalTimeoutConstant,
              (unsigned long)t->WriteTotalTimeoutMultiplier, (unsigned long)t->WriteTotalTimeoutConstant,
              (unsigned)INTERVAL, expectedTotal);
        // Forget the three indices, so the next frame needs settings and time-outs of its own and
        // cannot pass on these.
        read = state = timeouts = -1;
    }
}

/* Opening: the device by its plain name, read/write, unshared, existing,
 * synchronous; then DTR and RTS raised before anything else on it. */
static HANDLE checkOpening(const char *device, int *position)
{
    // Resume where the previous call stopped. The devices must therefore be checked in the order
    // they were opened.
    int i = *position;
    while (i < eventCount && events[i].kind != EV_CREATE) {
        ++i;
    }
    CHECK(i < eventCount, "%s was not opened", device);
    if (i >= eventCount) {
        // position is left alone here, and the returned value matches no successfully opened
        // handle, so the unload check fails as well.
        return INVALID_HANDLE_VALUE;
    }
    const struct Event *create = &events[i];
    CHECK(strcmp(create->name, device) == 0, "opened %s, expected %s", create->name, device);
    CHECK_EQ_HEX(create->access, GENERIC_READ | GENERIC_WRITE, "CreateFileA access");
    CHECK_EQ_HEX(create->share, 0, "CreateFileA share mode");
    CHECK_EQ_HEX(create->disposition, OPEN_EXISTING, "CreateFileA disposition");
    CHECK_EQ_HEX(create->flags, 0, "CreateFileA flags");
    CHECK(create->nullPointers, "CreateFileA with security attributes or a template");
    CHECK(create->handle != INVALID_HANDLE_VALUE, "%s could not be opened", device);
    const HANDLE handle = create->handle;
    const DWORD expected[] = {SETDTR, SETRTS};
    int escapes = 0;
    // Look at the first two calls on this handle after its opening and pass over calls on other
    // handles.
    for (++i; i < eventCount && escapes < 2; ++i) {
        if (events[i].handle != handle) {
            continue;
        }
        CHECK(events[i].kind == EV_ESCAPE, "%s: call %d before DTR and RTS were raised", device, (int)events[i].kind);
        if (events[i].kind == EV_ESCAPE) {
            CHECK_EQ_HEX(events[i].value, expected[escapes], "escape function on opening");
        }
        // Counts each call on the handle, right or wrong, so a wrong one uses up its place and the
        // index into expected stays below 2.
        ++escapes;
    }
    CHECK(escapes == 2, "%s: DTR and RTS not raised", device);
    *position = i;
    return handle;
}

/* Unloading: per open port, in port order, the closing command, DTR and RTS
 * dropped, the handle closed; nothing else is written or closed. */
static void checkUnload(int from, HANDLE port2, HANDLE port3)
{
    // The exact sequence for both ports. Writes and closes have no escape function, so their value
    // is the zero left by record().
    struct Expected {
        HANDLE handle;
        enum EventKind kind;
        DWORD value;
    } expected[] = {
        {port2, EV_WRITE, 0}, {port2, EV_ESCAPE, CLRDTR}, {port2, EV_ESCAPE, CLRRTS}, {port2, EV_CLOSE, 0},
        {port3, EV_WRITE, 0}, {port3, EV_ESCAPE, CLRDTR}, {port3, EV_ESCAPE, CLRRTS}, {port3, EV_CLOSE, 0},
    };
    const int expectedCount = (int)(sizeof expected / sizeof expected[0]);
    int seen = 0;
    for (int i = from; i < eventCount; ++i) {
        const struct Event *e = &events[i];
        CHECK(e->kind != EV_CREATE, "a device was opened during unload");
        // Settings and time-out calls also occur during unloading, ahead of each closing command;
        // checkTransfers judges those.
        if (e->kind != EV_WRITE && e->kind != EV_ESCAPE && e->kind != EV_CLOSE) {
            continue;
        }
        CHECK(seen < expectedCount, "unload: call %d past the expected sequence", (int)e->kind);
        // Stop before reading past the end of the table; one surplus call is enough to fail the
        // test.
        if (seen >= expectedCount) {
            break;
        }
        // seen moves on even after a mismatch, and since it is already advanced the messages
        // number the steps from 1.
        const struct Expected *x = &expected[seen++];
        CHECK(e->handle == x->handle && e->kind == x->kind && e->value == x->value,
              "unload step %d: call %d (0x%lX) on the wrong handle or out of order", seen, (int)e->kind,
              (unsigned long)e->value);
        if (e->kind == EV_WRITE) {
            // A length byte of exactly 2 means the block carries D0 32 and nothing more.
            CHECK(isFrameTo(e, 0x12) && carriesCommand(e, 0x32) && e->frame[2] == 2,
                  "unload step %d: the frame written is not the closing command D0 32", seen);
        }
    }
    // Catches a sequence that ends early, which the loop alone would let through.
    CHECK(seen == expectedCount, "unload: %d of %d expected calls", seen, expectedCount);
}

int main(void)
{
    HMODULE module = LoadLibraryA("rwdriver.dll");
    CHECK(module != NULL, "LoadLibrary failed, error %lu", GetLastError());
    // The imports must be patched before the first export runs, or its calls would go unrecorded.
    // Whatever the DLL does while it is being loaded happens before this and is not in the log.
    if (module == NULL || !installHooks(module)) {
        return wintestFinish("lines");
    }
    typedef uint32_t(RW_API * PortFunction)(uint32_t);
    typedef uint32_t(RW_API * ActivateFunction)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    typedef uint32_t(RW_API * TransmitFunction)(uint32_t, uint32_t, uint32_t, int32_t, const uint8_t *,
                                                 uint32_t *, uint8_t *);
    typedef void (*AnyFunction)(void);
    // The cast goes through a plain void function type, which compilers accept as a neutral step
    // between unrelated function pointer types.
    const PortFunction open = (PortFunction)(AnyFunction)GetProcAddress(module, "RW_Open");
    const ActivateFunction activate = (ActivateFunction)(AnyFunction)GetProcAddress(module, "RW_Activate");
    const TransmitFunction transmit = (TransmitFunction)(AnyFunction)GetProcAddress(module, "RW_Transmit");
    CHECK(open != NULL && activate != NULL && transmit != NULL, "exports missing");
    if (open == NULL || activate == NULL || transmit == NULL) {
        return wintestFinish("lines");
    }

    // Port 2 is opened first because the log is later searched for COM2 and then COM3. Opening
    // both before activating either keeps the two openings next to each other in the log.
    CHECK_EQ_HEX(open(2), RW_OK, "RW_Open(2)");
    CHECK_EQ_HEX(open(3), RW_OK, "RW_Open(3)");
    CHECK_EQ_HEX(activate(2, 1, 1, 0x10, 0), RW_OK, "RW_Activate(2)");
    CHECK_EQ_HEX(activate(3, 1, 1, 0x10, 0), RW_OK, "RW_Activate(3)");
    static const uint8_t selectAid[] = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00,
                                        0x00, 0x00, 0x01, 0x02, 0x03};
    static uint8_t reply[8192];
    uint32_t replyLength = 0;
    // This command to the T=1 card supplies the blocks to address 00; the same command on port 3
    // supplies the reader command D0 23 for the T=0 card. The route count at the end needs both.
    CHECK_EQ_HEX(transmit(2, 1, 1, sizeof selectAid, selectAid, &replyLength, reply), RW_OK, "RW_Transmit(2)");
    CHECK(replyLength == 2 && reply[0] == 0x90 && reply[1] == 0x00, "RW_Transmit(2): reply of %lu bytes",
          (unsigned long)replyLength);
    CHECK_EQ_HEX(transmit(3, 1, 1, sizeof selectAid, selectAid, &replyLength, reply), RW_OK, "RW_Transmit(3)");
    CHECK(replyLength == 2 && reply[0] == 0x90 && reply[1] == 0x00, "RW_Transmit(3): reply of %lu bytes",
          (unsigned long)replyLength);

    // Taken just before unloading, so checkUnload sees only what FreeLibrary causes. The hooks and
    // the log belong to this program and outlive the DLL.
    const int unloadFrom = eventCount;
    CHECK(FreeLibrary(module) != FALSE, "FreeLibrary failed");
    // A full log would lack its last calls, so the results below mean something only if this
    // holds.
    CHECK(!eventOverflow, "more than %d calls recorded", EVENT_CAPACITY);

    int position = 0;
    const HANDLE port2 = checkOpening("COM2", &position);
    const HANDLE port3 = checkOpening("COM3", &position);
    int framesChecked = 0;
    // The range includes the unloading, so the settings and time-outs of the two closing commands
    // are checked as well.
    checkTransfers(0, eventCount, &framesChecked);
    checkUnload(unloadFrom, port2, port3);

    /* Every route appeared among the frames checked. */
    int routes[3] = {0, 0, 0};
    for (int i = 0; i < eventCount; ++i) {
        if (events[i].kind == EV_WRITE && isIBlock(&events[i])) {
            // Index 0 is a reader command, 1 a reader command carrying a T=0 command, 2 a block to
            // the card.
            routes[isFrameTo(&events[i], 0x00) ? 2 : carriesCommand(&events[i], 0x23) ? 1 : 0] += 1;
        }
    }
    // Without this, the time-out checks could pass simply because a route never occurred.
    CHECK(routes[0] > 0 && routes[1] > 0 && routes[2] > 0, "routes seen: %d reader, %d T=0, %d card", routes[0],
          routes[1], routes[2]);
    // The three route counts cover I-blocks only, so they can add up to less than the number of
    // frames checked, which includes R-blocks and S-blocks.
    printf("%d frames checked: %d reader commands, %d T=0 transfers, %d card blocks\n", framesChecked,
           routes[0], routes[1], routes[2]);
    return wintestFinish("lines");
}
