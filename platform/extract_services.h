// System services of the extraction step beyond the file-system operations: single-character
// upper-casing for mask matching, the narrow rename, raw file times, the system's rules for
// names that stay inside the current folder, security descriptors with the privileges they
// need, and whether files can carry alternate streams.
#pragma once

#include <cstdint>

#include "platform/disk_file.h"

// Upper case of one byte of the ANSI code page. Where narrow names are UTF-8 only ASCII
// letters change.
char ToUpperAnsiChar(char c);

// The system's rename of a file or folder by narrow names; fails when the target exists.
bool RenameNarrow(const char* from, const char* to);

// Creation, last access and last write time (system file times, as LookUp reports them in
// DirEntry::systemTimes) set through an open file.
void SetSystemFileTimes(DiskFile& file, const uint64_t times[3]);

// How a system resolves names. Windows rewrites names while it normalises them: trailing dots
// and spaces of a component vanish (so ".. " is a parent step), "\\?\", "\\.\" and "\??\"
// leave the file namespace, "x:" without a separator is relative to another folder, and the
// device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with any extension) open
// devices in any folder. POSIX only knows "/" (or "\", which the backend turns into "/") at the
// start and ".." components.
enum PathRules : int { PathRulesWindows = 0, PathRulesPosix = 1 };
#ifdef _WIN32
constexpr PathRules kSystemPathRules = PathRulesWindows;
#else
constexpr PathRules kSystemPathRules = PathRulesPosix;
#endif

// True when the path names something inside the current folder under the given rules: no
// root, drive or namespace prefix, no parent step, and (Windows) no component that the system
// would rewrite or take for a device. An empty path is not such a name.
bool IsPlainRelativePath(const char* path, PathRules rules);
bool IsPlainRelativePathW(const char16_t* path, PathRules rules);

// Security information parts of a descriptor.
constexpr uint32_t OwnerSecurityInformation = 0x1;
constexpr uint32_t GroupSecurityInformation = 0x2;
constexpr uint32_t DaclSecurityInformation = 0x4;
constexpr uint32_t SaclSecurityInformation = 0x8;

// Whether the system takes security descriptors and alternate streams of files (an NT-family
// Windows; never POSIX, where both are left out).
bool SystemAppliesSecurity();
bool SystemHasStreams();

// Enables the security privilege (which allows the audit list to be set) and the restore
// privilege of the process; returns whether the security privilege was granted.
bool RequestSecurityPrivileges();
// Applies the given parts of a self-relative descriptor, by the wide name when it is not
// empty, else by the narrow one.
bool SetFileSecurityDescriptor(const char* name, const char16_t* wideName, uint32_t information,
                               const uint8_t* descriptor, uint32_t size);

// Test seams (null restores the system's own). A forced support value of 0 or 1 replaces both
// SystemAppliesSecurity and SystemHasStreams; -1 restores them.
using RequestPrivilegesFunction = bool (*)();
using SetSecurityFunction = bool (*)(const char* name, const char16_t* wideName, uint32_t information,
                                     const uint8_t* descriptor, uint32_t size);
void SetSecurityFunctionsForTests(RequestPrivilegesFunction request, SetSecurityFunction set);
void ForceNtfsSupportForTests(int supported);

// Backend.
bool SystemRequestSecurityPrivileges();
bool SystemSetFileSecurity(const char* name, const char16_t* wideName, uint32_t information,
                           const uint8_t* descriptor, uint32_t size);
bool SystemNtfsSupport();
