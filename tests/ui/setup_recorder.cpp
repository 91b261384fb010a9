// A setup program for the module's tests: appends its command line and working folder to the
// file named by ZEF_RECORD (default: record.txt in the working folder), and, when the command
// line holds "wait=MS", stays that long before the "ended" line is written.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  char folder[MAX_PATH] = "", record[MAX_PATH] = "";
  GetCurrentDirectoryA(MAX_PATH, folder);
  if (!GetEnvironmentVariableA("ZEF_RECORD", record, MAX_PATH)) std::snprintf(record, MAX_PATH, "%s\\record.txt", folder);
  const char* line = GetCommandLineA();
  FILE* f = std::fopen(record, "ab");
  if (!f) return 3;
  std::fprintf(f, "cmdline: %s\nfolder: %s\n", line, folder);
  std::fclose(f);
  const char* wait = std::strstr(line, "wait=");
  if (wait) Sleep(static_cast<DWORD>(std::atoi(wait + 5)));
  f = std::fopen(record, "ab");
  if (!f) return 3;
  // The folder still exists while the program runs: what a temporary-folder check looks for.
  DWORD attributes = GetFileAttributesA(folder);
  std::fprintf(f, "ended, folder %s\n", attributes != INVALID_FILE_ATTRIBUTES ? "present" : "gone");
  std::fclose(f);
  return 0;
}
