// The module's command line: the switch text handed on to setup programs and the silent switch.
#pragma once

struct ShellState;

// Fills state->switchText (at most 1023 characters: the tail from the first space or '/' after
// the program name), and sets silentLevel 1 and silentFromCommandLine for a "-s" or "/s" switch
// outside double quotes followed by a space or the end.
void ParseCommandLine(const char* commandLine, ShellState* state);
