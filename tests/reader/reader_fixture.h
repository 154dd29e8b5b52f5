// SPDX-License-Identifier: BSD-3-Clause
// Port 1 open on the simulated line, the reader link at sequence 0.
#pragma once

#include <gtest/gtest.h>

#include "reader/reader.h"
#include "reader_wire.h"
#include "reset.h"

namespace rdtest {

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::resetLibraryState();
        sim::addDevice(1);
        ASSERT_EQ(COM_Open(1), 0);
        sim::clearWritten();
    }
    ReaderWire wire;
};

}  // namespace rdtest
