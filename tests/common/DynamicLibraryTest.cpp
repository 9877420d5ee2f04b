/*
 * Tests CDynamicLibrary against a fixture module whose path comes from the build. It covers
 * loading, typed symbol lookup, the error code and loader text on failure, and moving ownership.
 * The module must unload when its last owner goes, which the test checks with dlopen and
 * RTLD_NOLOAD.
 */
#include "common/platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

using namespace PalderSoftware;

namespace {

const std::string kFixture = VEXGARD_TEST_MODULE;
using TwiceFn = int (*)(int);

bool IsLoadedInProcess(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the module is already loaded, and that handle adds a
  // reference, which dlclose drops again.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

TEST(DynamicLibrary, LoadsFindsAndUnloads) {
  {
    CDynamicLibrary library;
    ASSERT_TRUE(library.Load(Utf8ToWide(kFixture))) << library.LastError();
    auto twice = library.Find<TwiceFn>("VexgardFixtureTwice");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice(21), 42);

    EXPECT_EQ(library.Symbol("NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(library.LastError().find("NoSuchExport"), std::string::npos) << library.LastError();

    // The move empties the source, and the module stays loaded under moved until the scope ends.
    CDynamicLibrary moved(std::move(library));
    EXPECT_FALSE(library.IsLoaded());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(moved.Find<TwiceFn>("VexgardFixtureTwice")(2), 4);
    EXPECT_TRUE(IsLoadedInProcess(kFixture));
  }
  EXPECT_FALSE(IsLoadedInProcess(kFixture)) << "unloaded with its last owner";
}

TEST(DynamicLibrary, FailuresKeepTheLoaderText) {
  CDynamicLibrary library;
  EXPECT_FALSE(library.Load(std::string("/nonexistent/savi.so")));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_NE(library.LastError().find("/nonexistent/savi.so"), std::string::npos) << library.LastError();

  // A bare name would make the loader search its path: refused.
  EXPECT_FALSE(library.Load(std::string("libc.so.6")));
  EXPECT_EQ(library.LastError(), "Not an absolute library path: libc.so.6");
  EXPECT_FALSE(library.IsLoaded());
  // After failed loads nothing is loaded, and lookups answer nullptr.
  EXPECT_EQ(library.Symbol("VexgardFixtureTwice"), nullptr);
}

}  // namespace
