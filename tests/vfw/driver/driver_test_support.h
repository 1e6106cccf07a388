// Helpers for the driver tests: the driver library loaded as a host loads it, and a private
// registry store per test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/vfw_types.h"

namespace kz9::test {

using DriverProcFn = LRESULT (*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);

// The exported entry of the built library; loaded once per test program.
inline DriverProcFn LoadDriverProc() {
    static DriverProcFn proc = [] {
        void* library = dlopen(KZ9_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return DriverProcFn{nullptr};
        return reinterpret_cast<DriverProcFn>(dlsym(library, "DriverProc"));
    }();
    return proc;
}

inline std::string TestTempDirectory() {
    const char* base = std::getenv("KZ9_TEST_TMP");
    std::string dir =
        (base != nullptr && *base != '\0') ? base : "/tmp/kz9-test-" + std::to_string(getpid());
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    return dir;
}

// Points the registry at a fresh store file for the duration of a test.
class ScopedRegistryStore {
  public:
    ScopedRegistryStore() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info != nullptr
                               ? std::string(info->test_suite_name()) + "." + info->name()
                               : "registry";
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = TestTempDirectory() + "/" + name + ".registry";
        std::remove(path_.c_str());
        ::setenv("KZ9_REGISTRY", path_.c_str(), 1);
    }
    ~ScopedRegistryStore() {
        std::remove(path_.c_str());
        ::unsetenv("KZ9_REGISTRY");
    }
    ScopedRegistryStore(const ScopedRegistryStore&) = delete;
    ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace kz9::test
