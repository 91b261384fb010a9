// Multi-volume sets: the names of following volumes in both naming schemes, and the switch
// that reopens an archive on its next volume in the middle of an entry's packed data.
#pragma once

class ArchiveReader;
class PackedDataStream;

// Turns a volume name (at most 1023 characters in a 1024-byte buffer) into the name of the
// following volume, in place. The extension scheme goes name.zef, name.z00, name.z01, ...;
// the numbered-part scheme counts up the part number (name.part1.zef, name.part2.zef, ...).
// An empty, "exe" or "sfx" extension becomes "zef" first; a name without one gets ".zef".
// False when the next name does not fit the buffer (the name is then not usable).
bool MakeNextVolumeName(char* name, bool extensionScheme);
// The digit of the name part that the numbered-part scheme counts up; null when the name part
// holds no digit (such a name is followed by its ".part2" form).
char* FindVolumeNumber(char* name);

// Closes the current volume and opens the next one in the same reader, asking for it through
// AskNextVolume when it cannot be found; checks it (a file that is not an archive ends the
// program with FatalError) and positions it at the continuation of the entry read last (or
// at its first block). With a stream, the finished part's packed CRC is checked first and the
// stream is set up for the new part. False when the user gave up: the previous volume is
// then open again at its old position.
bool SwitchToNextVolume(ArchiveReader& archive, PackedDataStream* stream, char operationLetter);
