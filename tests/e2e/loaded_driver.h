// SPDX-License-Identifier: BSD-3-Clause
// The real shared library, loaded and unloaded by the test itself, and seen
// only through its eight exports.
#pragma once

#include <cstdint>
#include <string>

#include "rwdriver.h"

namespace e2e {

class LoadedDriver {
public:
    LoadedDriver() = default;
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    // dlopen and dlsym of every export; false with error() set otherwise.
    bool load();
    // dlclose; true when the library is gone from the process afterwards.
    bool unload();
    bool loaded() const { return handle_ != nullptr; }
    const std::string &error() const { return error_; }

    decltype(&::RW_Activate) activate = nullptr;
    decltype(&::RW_Close) close = nullptr;
    decltype(&::RW_Deactivate) deactivate = nullptr;
    decltype(&::RW_Eject) eject = nullptr;
    decltype(&::RW_Insert) insert = nullptr;
    decltype(&::RW_Open) open = nullptr;
    decltype(&::RW_Sense) sense = nullptr;
    decltype(&::RW_Transmit) transmit = nullptr;

private:
    void *handle_ = nullptr;
    std::string error_;
};

// Where the build put librwdriver.so.
const char *libraryPath();

}  // namespace e2e
