// SPDX-License-Identifier: BSD-3-Clause
#include "loaded_driver.h"

#include <dlfcn.h>

#include <string_view>

#include "export_list.h"

namespace e2e {

namespace {

// Opens the driver library at run time and binds its exports to typed function pointers, so that a
// test can see the library arrive in the process and leave it. load() opens the file, compares its
// own list of names with the export list, then resolves them one by one; a failure after dlopen
// goes through unload(), which clears every pointer. After load() returns, a non-null handle_
// therefore means that all members are set, and a second load() has nothing to do.
template <typename F>
bool resolve(void *handle, const char *name, F &into, std::string &error)
{
    // Clears an older error, so that the text read after a failed dlsym belongs to this name.
    dlerror();
    void *symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        const char *why = dlerror();
        error = std::string("dlsym ") + name + ": " + (why ? why : "not found");
        return false;
    }
    into = reinterpret_cast<F>(symbol);
    return true;
}

}  // namespace

const char *libraryPath() { return RW_LIBRARY_PATH; }

LoadedDriver::~LoadedDriver()
{
    if (handle_ != nullptr) {
        unload();
    }
}

bool LoadedDriver::load()
{
    if (handle_ != nullptr) {
        return true;
    }
    handle_ = dlopen(libraryPath(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror();
        error_ = std::string("dlopen ") + libraryPath() + ": " + (why ? why : "failed");
        return false;
    }
    // A member for every export of the list, each resolved by its name.
    constexpr std::string_view members[] = {"RW_Activate", "RW_Close", "RW_Deactivate", "RW_Eject",
                                            "RW_Insert",   "RW_Open",  "RW_Sense",      "RW_Transmit"};
    if (const std::string_view missing = exports::firstWithoutRow(members); !missing.empty()) {
        error_ = std::string(missing) + " is exported but has no member in LoadedDriver";
        unload();
        return false;
    }
    // The chain stops at the first name that fails, so error_ keeps that one.
    const bool ok = resolve(handle_, "RW_Activate", activate, error_) && resolve(handle_, "RW_Close", close, error_) &&
                    resolve(handle_, "RW_Deactivate", deactivate, error_) &&
                    resolve(handle_, "RW_Eject", eject, error_) && resolve(handle_, "RW_Insert", insert, error_) &&
                    resolve(handle_, "RW_Open", open, error_) && resolve(handle_, "RW_Sense", sense, error_) &&
                    resolve(handle_, "RW_Transmit", transmit, error_);
    if (!ok) {
        unload();
    }
    return ok;
}

bool LoadedDriver::unload()
{
    if (handle_ == nullptr) {
        return true;
    }
    dlclose(handle_);
    handle_ = nullptr;
    activate = nullptr;
    close = nullptr;
    deactivate = nullptr;
    eject = nullptr;
    insert = nullptr;
    open = nullptr;
    sense = nullptr;
    transmit = nullptr;
    // Still mapped means the unload hook has not run.
    void *still = dlopen(libraryPath(), RTLD_NOW | RTLD_NOLOAD);
    // A handle here means still mapped; it also took a reference, given back at once.
    if (still != nullptr) {
        dlclose(still);
        return false;
    }
    return true;
}

}  // namespace e2e
