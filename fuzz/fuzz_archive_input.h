// Shared by the archive fuzz targets: turns fuzz input into an archive file. The input is a
// sequence of plain header records, each followed by its data; the records are laid out where
// the reader will look for them, optionally with a correct header CRC, and optionally with
// encrypted headers, all under one fixed salt so that the key is derived once per process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cstring>

#include "crypt/crc32.h"
#include "pack/aes_encrypt.h"
#include "sfx/basic_hooks.h"

#ifdef _WIN32
#include <process.h>
#define ZEF_FUZZ_PID _getpid()
#else
#include <unistd.h>
#define ZEF_FUZZ_PID getpid()
#endif

constexpr char kFuzzPassword[] = "fuzz";
constexpr uint8_t kFuzzSalt[8] = {'f', 'u', 'z', 'z', 's', 'a', 'l', 't'};

inline uint32_t FuzzGet16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t FuzzGet32(const uint8_t* p) { return FuzzGet16(p) | (FuzzGet16(p + 2) << 16); }

inline std::string& FuzzFileName() {
  static std::string name;
  return name;
}

inline void RemoveFuzzFile() { std::remove(FuzzFileName().c_str()); }

// One temporary file per process, reused for every input and removed at exit; in memory where
// the system has a memory file system.
inline std::string FuzzFilePath(const char* target) {
  static std::string path = [&] {
    std::string folder = "/tmp";
    if (std::FILE* probe = std::fopen("/dev/shm/.zef-fuzz-probe", "wb")) {
      std::fclose(probe);
      std::remove("/dev/shm/.zef-fuzz-probe");
      folder = "/dev/shm";
    }
    FuzzFileName() = folder + "/zef-" + target + "-" + std::to_string(ZEF_FUZZ_PID) + ".bin";
    std::atexit(RemoveFuzzFile);
    return FuzzFileName();
  }();
  return path;
}

inline bool WriteFuzzFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

struct FuzzArchiveMode {
  bool encrypt;
  bool fixCrc;
  bool newKeyForm;
  uint16_t mainFlags;
};

inline std::vector<uint8_t> BuildFuzzArchive(const uint8_t* data, size_t size, const FuzzArchiveMode& mode) {
  if (Crc32Table[1] == 0) BuildCrc32Table();
  auto fixCrc = [](std::vector<uint8_t>& h, size_t end) {
    if (h.size() < 7 || end > h.size() || end < 2) return;
    uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, h.data() + 2, static_cast<uint32_t>(end - 2)) & 0xFFFF;
    h[0] = static_cast<uint8_t>(crc);
    h[1] = static_cast<uint8_t>(crc >> 8);
  };
  std::vector<uint8_t> out = {'Z', 'e', 'f', '!', 0x1A, 0x07, 0x00};
  uint16_t flags = mode.mainFlags & (0x0001 | 0x0008 | 0x0010);
  if (mode.encrypt) flags |= 0x0080;
  if (mode.newKeyForm) flags |= 0x0200;
  std::vector<uint8_t> main = {0, 0, 0x73, static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                               static_cast<uint8_t>(mode.newKeyForm ? 14 : 13), 0, 0, 0, 0, 0, 0, 0};
  if (mode.newKeyForm) main.push_back(36);
  fixCrc(main, main.size());
  out.insert(out.end(), main.begin(), main.end());

  // The last, partial record ends the file. Encrypted, it gets the fixed salt too, and every
  // position the reader computes from it lies at or past the end of the file.
  auto finish = [&](const uint8_t* rest, size_t length) {
    if (!mode.encrypt) {
      out.insert(out.end(), rest, rest + length);
      return;
    }
    out.insert(out.end(), kFuzzSalt, kFuzzSalt + 8);
    std::vector<uint8_t> cipher(rest, rest + length);
    cipher.resize((length + 15) / 16 * 16, 0);
    AesCbcEncoder encoder;
    encoder.SetPassword(kFuzzPassword, kFuzzSalt, mode.newKeyForm);
    encoder.Encrypt(cipher.data(), cipher.size());
    out.insert(out.end(), cipher.begin(), cipher.end());
  };
  size_t at = 0;
  while (at < size) {
    const uint8_t* h = data + at;
    if (size - at < 7) {
      finish(h, size - at);
      break;
    }
    uint32_t type = h[2], blockFlags = FuzzGet16(h + 3), headerSize = FuzzGet16(h + 5);
    if (headerSize < 7 || headerSize > size - at) {
      finish(h, size - at);
      break;
    }
    std::vector<uint8_t> header(h, h + headerSize);
    at += headerSize;
    size_t read = (type == 0x75 || (type == 0x73 && (blockFlags & 0x0002))) ? 13 : headerSize;
    if (read > headerSize) header.resize(read, 0);
    if (mode.fixCrc) fixCrc(header, read);
    uint64_t dataSize = 0;
    if (type == 0x74 || type == 0x7A) {
      if (headerSize >= 11) dataSize = FuzzGet32(h + 7);
      if ((blockFlags & 0x0100) && headerSize >= 36) dataSize |= static_cast<uint64_t>(FuzzGet32(h + 32)) << 32;
    } else if (type != 0x73 && type != 0x7B && (blockFlags & 0x8000) && headerSize >= 11) {
      dataSize = FuzzGet32(h + 7);
    }
    if (mode.encrypt) {
      out.insert(out.end(), kFuzzSalt, kFuzzSalt + 8);
      std::vector<uint8_t> cipher(header.begin(), header.begin() + read);
      cipher.resize((read + 15) / 16 * 16, 0);
      AesCbcEncoder encoder;
      encoder.SetPassword(kFuzzPassword, kFuzzSalt, mode.newKeyForm);
      encoder.Encrypt(cipher.data(), cipher.size());
      out.insert(out.end(), cipher.begin(), cipher.end());
      if (headerSize > read) out.insert(out.end(), header.begin() + read, header.begin() + headerSize);
      // A short old-form header makes the reader look for its successor inside this one.
      if (read > headerSize) break;
    } else {
      out.insert(out.end(), header.begin(), header.begin() + headerSize);
    }
    // Data the input cannot supply would put the next header past the end: stop there.
    if (dataSize > size - at) {
      out.insert(out.end(), data + at, data + size);
      break;
    }
    out.insert(out.end(), data + at, data + at + dataSize);
    at += dataSize;
  }
  return out;
}

// The front end of the archive fuzz targets: silent, and it always gives the fixed password,
// so that no input ends the process through a cancelled prompt.
class FuzzHooks final : public BasicHooks {
 public:
  bool AskPassword(int, const char*, char* password128) override {
    std::strcpy(password128, kFuzzPassword);
    return true;
  }

 protected:
  void WriteLine(const char*, bool) override {}
};

inline FuzzHooks fuzzHooks;
