// Runs the built tools (ZEF_TOOL_DIR names the folder that holds zef and zefpack) through the
// system's shell, with the output in files, so that a test compares exit code and text.
#pragma once

#include <string>

struct ToolRun {
  int code;
  std::string out, err;
};

std::string Quoted(const std::string& path);
std::string WithoutCr(std::string text);

// The path of the built tool ("zef", "zefpack"); empty with why set when ZEF_TOOL_DIR is not
// set or the tool is not built.
std::string BuiltToolPath(const std::string& name, std::string* why);

// Runs the command line in the shell; a run that hangs ends after timeoutSeconds (where the
// system has timeout). The exit code, or -1 when the command did not exit by itself.
int RunShell(const std::string& command, int timeoutSeconds);

// Runs tool with the arguments, the input on stdin, stdout and stderr into files in folder;
// carriage returns are dropped from both texts.
ToolRun RunTool(const std::string& tool, const std::string& arguments, const std::string& folder,
                const std::string& input = "", int timeoutSeconds = 60);
