/*
 * Runs a program through the system shell and returns its exit code with both outputs. RunTool
 * writes the input file, builds the redirected command line and reads the results back, while
 * RunShell fits the line to cmd or sh.
 */
#include "tests/support/tool_runner.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string BuiltToolPath(const std::string& name, std::string* why) {
  const char* folder = std::getenv("ZEF_TOOL_DIR");
  if (folder == nullptr || *folder == 0) {
    *why = "ZEF_TOOL_DIR is not set";
    return "";
  }
  std::string path = folder;
#ifdef _WIN32
  // Wine maps the Unix root to drive Z: by default, so "/b" becomes "Z:/b".
  if (path[0] == '/') path = "Z:" + path;
  path += "/" + name + ".exe";
#else
  path += "/" + name;
#endif
  if (!std::filesystem::exists(path)) {
    *why = path + " is not built";
    return "";
  }
  return path;
}

int RunShell(const std::string& command, int timeoutSeconds) {
#ifdef _WIN32
  // cmd drops the outer quotes of a line that starts with one.
  (void)timeoutSeconds;
  return std::system(("\"" + command + "\"").c_str());
#else
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it's becomes 'it'\''s'.
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  int status = std::system(("timeout " + std::to_string(timeoutSeconds) + " sh -c " + quoted).c_str());
  // When the time runs out, timeout itself exits with 124, so the result is 124 and not -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

ToolRun RunTool(const std::string& tool, const std::string& arguments, const std::string& folder,
                const std::string& input, int timeoutSeconds) {
  const std::string in = folder + "/in.txt", out = folder + "/out.txt", err = folder + "/err.txt";
  {
    // The inner block closes the file, so the input is written out before the command reads it.
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file << input;
  }
  const std::string command =
      Quoted(tool) + " " + arguments + " <" + Quoted(in) + " >" + Quoted(out) + " 2>" + Quoted(err);
  const int code = RunShell(command, timeoutSeconds);
  return {code, WithoutCr(FileText(out)), WithoutCr(FileText(err))};
}
