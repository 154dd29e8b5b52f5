// SPDX-License-Identifier: BSD-3-Clause
// The driver as a host other than pcscd loads it: the shared library itself,
// with its real platform backend, in a process that offers no log function.
// It loads, and a reader whose device is not there is a reader without card.
#include <gtest/gtest.h>

#include <dlfcn.h>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

namespace {

template <typename F>
F symbol(void *library, const char *name)
{
    void *address = dlsym(library, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<F>(address);
}

TEST(DriverLoaded, WorksWithoutTheResourceManagersLogFunction)
{
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "log_msg"), nullptr) << "this host is to offer no log function";
    void *library = dlopen(RW_IFD_DRIVER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = symbol<RESPONSECODE (*)(DWORD, LPSTR)>(library, "IFDHCreateChannelByName");
    auto presence = symbol<RESPONSECODE (*)(DWORD)>(library, "IFDHICCPresence");
    auto control = symbol<RESPONSECODE (*)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD)>(library,
                                                                                               "IFDHControl");
    auto close = symbol<RESPONSECODE (*)(DWORD)>(library, "IFDHCloseChannel");
    ASSERT_TRUE(create && presence && control && close);

    // Logged at error level in pcscd; here nothing, and no harm.
    char path[] = "/nonexistent/rw-driver-load-test";
    EXPECT_EQ(create(0, path), IFD_SUCCESS);
    EXPECT_EQ(presence(0), IFD_ICC_NOT_PRESENT);
    DWORD returned = 9;
    EXPECT_EQ(control(0, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, nullptr, 0, &returned), IFD_SUCCESS);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(close(0), IFD_SUCCESS);
    EXPECT_EQ(presence(0), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
