// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>
#include <array>

#include "interface/interface.h"
#include "link/link.h"
#include "reader/reader.h"

namespace {

// Identification and, for the model they are meant for, the start-up
// commands; the status of the first step that does not succeed, else 0. The
// identification stays in the port's record for those who ask.
int32_t runOpeningSteps(int32_t port)
{
    ReaderPort &reader = RD_PortOf(port);
    std::array<uint8_t, RD_IDENTIFICATION_SIZE> &identification = reader.identification;
    identification.fill(0);
    reader.identificationLength = 0;
    int32_t status = RD_Identify(port, &reader.identificationLength, identification);
    if (!RD_Succeeded(status)) {
        return status;
    }
    // The area is zero-filled, so shorter text never matches.
    if (!std::equal(RW_MODEL, RW_MODEL + RW_MODEL_LENGTH, identification.begin())) {
        return 0;
    }
    status = RD_StartupA(port);
    if (!RD_Succeeded(status)) {
        return status;
    }
    status = RD_StartupB(port);
    if (!RD_Succeeded(status)) {
        return status;
    }
    status = RD_StartupParam(port, 0x00, 0x00);
    return RD_Succeeded(status) ? 0 : status;
}

// RW_Open's work on a port 1 to 4.
uint32_t openPort(int32_t port)
{
    if (const int32_t code = COM_Open(port)) {
        return static_cast<uint32_t>(code);
    }
    if (RD_NoteResult(port, T1_Control(port, RW_READER_NAD, REQ_RESYNCH, 0)) != 0) {
        // The reader never answered: there is no one to send the closing command to.
        (void)COM_Close(port);
        return RW_ERR_OPEN;
    }
    return RW_MapOpenOrClose(port, runOpeningSteps(port));
}

}  // namespace

uint32_t RW_API RW_Open(uint32_t portArgument)
{
    if (const uint32_t code = RW_CheckPort(portArgument)) {
        return code;
    }
    return RW_OnPort(RW_LowByte(portArgument), openPort);
}

uint32_t RW_API RW_Close(uint32_t portArgument)
{
    if (const uint32_t code = RW_CheckPort(portArgument)) {
        return code;
    }
    return RW_OnPort(RW_LowByte(portArgument), RW_ClosePort);
}

uint32_t RW_ClosePort(int32_t port)
{
    if (!PORT_IsOpen(port)) {
        return RW_ERR_NOT_OPEN;
    }
    const int32_t closing = RD_NoteResult(port, RD_Closing(port));
    // A failed line setting during the closing command has closed the port
    // already; releasing it then reports "not open", which is no clean close either.
    if (COM_Close(port) != 0 || !RD_Succeeded(closing)) {
        return RW_ERR_CLOSE;
    }
    return RW_OK;
}

int32_t RW_EntryPoint(int32_t reason)
{
    switch (reason) {
    case ENTRY_PROCESS_ATTACH:
        for (int32_t port = PORT_FIRST; port <= PORT_LAST; ++port) {
            PortTable[static_cast<size_t>(port)].openPort = 0;
        }
        break;
    case ENTRY_PROCESS_DETACH:
        for (int32_t port = PORT_FIRST; port <= PORT_LAST; ++port) {
            (void)RW_Close(static_cast<uint32_t>(port));
        }
        break;
    default:
        break;
    }
    return 1;
}
