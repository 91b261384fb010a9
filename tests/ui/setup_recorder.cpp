// A setup program for the module's tests: appends its command line, working folder and the
// number of entries there to the file named by ZEF_RECORD (default: record.txt in the working
// folder), and, when the command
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
  // What the working folder holds at the start: empty before extraction, the files after it.
  int entries = 0;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("*", &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (std::strcmp(data.cFileName, ".") != 0 && std::strcmp(data.cFileName, "..") != 0) entries++;
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  std::fprintf(f, "cmdline: %s\nfolder: %s\nentries: %d\n", line, folder, entries);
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
