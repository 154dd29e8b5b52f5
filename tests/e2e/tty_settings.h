// SPDX-License-Identifier: BSD-3-Clause
// A terminal's settings as the tests compare them: flags, speeds and every
// control character, in one line of text.
#pragma once

#include <termios.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace e2e {

inline std::string settingsOf(int fd)
{
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    std::ostringstream s;
    s << std::hex << t.c_iflag << ' ' << t.c_oflag << ' ' << t.c_cflag << ' ' << t.c_lflag << ' '
      << cfgetispeed(&t) << ' ' << cfgetospeed(&t);
    for (cc_t c : t.c_cc) s << ' ' << static_cast<int>(c);
    return s.str();
}

}  // namespace e2e
