// The module's Win32 services that can be checked without windows: DLLs come from the system
// folder only, and sizes are grouped with the user's separator.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <string>

#include "sfx/win32/win32_shell.h"

namespace {

std::string ProgramFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string ModuleFolder(HMODULE module) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\'));
}

TEST(SystemLibrary, ComesFromTheSystemFolder) {
  char system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  HMODULE richEdit = LoadSystemLibrary("riched20.dll");
  ASSERT_NE(richEdit, nullptr);
  EXPECT_EQ(lstrcmpiA(ModuleFolder(richEdit).c_str(), system), 0) << ModuleFolder(richEdit);
  FreeLibrary(richEdit);
}

TEST(SystemLibrary, NeverTheCopyBesideTheProgram) {
  // The planted DLL is built beside the test program; the plain search order finds it there.
  std::string planted = ProgramFolder() + "zefplanted.dll";
  ASSERT_NE(GetFileAttributesA(planted.c_str()), INVALID_FILE_ATTRIBUTES) << planted;
  HMODULE found = LoadLibraryA(planted.c_str());
  ASSERT_NE(found, nullptr) << "the planted DLL cannot be loaded at all, so the check below would prove nothing";
  FreeLibrary(found);
  HMODULE loaded = LoadSystemLibrary("zefplanted.dll");
  EXPECT_EQ(loaded, nullptr);
  if (loaded) FreeLibrary(loaded);
}

struct NumberCase {
  uint64_t value;
  const char* digits;  // grouped by three with '#' for the separator
};

TEST(FormatNumber, GroupsByThreeWithTheUserSeparator) {
  char separator[8] = "";
  GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, separator, sizeof separator);
  const NumberCase cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1#000"},
      {3221225472ull, "3#221#225#472"},  // above 2^31: not negative, not cut
      {18446744073709551615ull, "18#446#744#073#709#551#615"},
  };
  for (const NumberCase& c : cases) {
    std::string expected;
    for (const char* p = c.digits; *p; p++) {
      if (*p == '#') {
        if (separator[0]) expected += separator[0];
      } else {
        expected += *p;
      }
    }
    char out[64];
    FormatNumber(c.value, out, sizeof out);
    EXPECT_EQ(expected, out) << c.value;
  }
}

}  // namespace
#endif
