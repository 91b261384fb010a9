// Paths and names: small stateless functions that take paths apart and make archived names
// safe to create. Narrow paths are in the ANSI code page and are walked by characters
// (NextChar) unless a function says it scans bytes; wide paths are UTF-16. Both "\" and "/"
// separate; a drive is a letter and ":"; a UNC path is "\\server\share".
#pragma once

#include <cstddef>
#include <cstdint>

// Paths and names live in buffers of this many elements, terminator included.
constexpr int kPathSize = 1024;

inline bool IsSeparator(int c) { return c == '\\' || c == '/'; }
inline bool IsDriveColon(int c) { return c == ':'; }

// First character of the name part ('c:name' gives 'name').
const char* NameStart(const char* path);
char* NameStart(char* path);
const char16_t* NameStartW(const char16_t* path);
char16_t* NameStartW(char16_t* path);

// First byte of the last character; the string itself when it is empty.
const char* LastCharStart(const char* s);
char* LastCharStart(char* s);

// Where the part of an archived name that cannot leave the destination folder starts: drives,
// UNC server and share, leading separators and dots, and everything up to the last parent step
// are dropped. When destination is given the safe part is copied there too (at most
// kPathSize - 1 elements and a NUL; destination may be path itself).
const char* StripUnsafePrefix(const char* path, char* destination);
char* StripUnsafePrefix(char* path, char* destination);
const char16_t* StripUnsafePrefixW(const char16_t* path, char16_t* destination);
char16_t* StripUnsafePrefixW(char16_t* path, char16_t* destination);

// The last "." of the name part, or null.
const char* FindExtension(const char* path);
char* FindExtension(char* path);
// extension is given without the dot; compared ignoring case.
bool HasExtension(const char* path, const char* extension);
// The wide name alone is searched when it is given and not empty.
bool HasWildcards(const char* name, const char16_t* wideName);

// Copies the bytes before NameStart(path) and a NUL.
void CopyFolderPart(const char* path, char* destination);
// Cuts the name part and its separator: 'c:\dir\name' -> 'c:\dir', 'c:\name' -> 'c:\'.
void CutNamePart(char* path);
bool NameIsUsable(const char* name);
// Replaces "?" and "*" (strict: also "<", ">", "|", '"' and control bytes) and any ":" from
// byte offset 2 on by "_".
void ReplaceBadChars(char* name, bool strict);
// Writes the source with "/" turned into "\" to destination (size bytes), or in place when
// destination is null. A source that does not fit gives an empty destination.
char* ForwardToBackslash(char* source, char* destination, size_t size);
char* ForwardToBackslash(const char* source, char* destination, size_t size);
bool StartsWithDrive(const char* path);
// 'c:\' for a drive path, '\\srv\share\' for a UNC path, empty otherwise.
void CopyRoot(const char* path, char* destination);
// The number after the last ";" of the name (and of the wide name when the narrow one gives
// 0); with cut set both names are cut at their ";".
uint32_t SplitVersionSuffix(char* name, char16_t* wideName, bool cut);
