// zefpack: builds Zef archives and self-extracting executables from files and folders.
//
//   zefpack a [switches] ARCHIVE PATH...
//     -p PASSWORD   encrypt the file data
//     -hp PASSWORD  encrypt the file data and every header
//     -c FILE       archive comment (the module's script) from FILE
//     -sfx MODULE   put MODULE in front of the archive (a self-extracting executable)
//     -s            solid archive
//     -q            no progress lines
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/archive_writer.h"
#include "pack/entry_packer.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zefpack a [-p PASSWORD] [-hp PASSWORD] [-c COMMENTFILE] [-sfx MODULE] [-s] [-q]\n"
               "                 ARCHIVE PATH...\n");
  return 2;  // the fatal-error code: nothing was written
}

bool ReadWholeFile(const fs::path& path, ByteVector* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool IsPlainAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

struct Options {
  std::string password;
  bool encryptHeaders = false;
  std::string commentFile;
  std::string module;
  bool solid = false;
  bool quiet = false;
  std::string archive;
  std::vector<std::string> paths;
};

class Packer {
 public:
  explicit Packer(const Options& options) : options_(options) {}

  bool AddPath(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      if (!AddEntry(path, true)) return false;
      std::vector<fs::path> children;
      for (const auto& child : fs::directory_iterator(path, ec)) children.push_back(child.path());
      std::sort(children.begin(), children.end());
      for (const auto& child : children)
        if (!AddPath(child)) return false;
      return true;
    }
    if (!fs::exists(path, ec)) {
      std::fprintf(stderr, "Cannot open %s\n", path.string().c_str());
      return false;
    }
    return AddEntry(path, false);
  }

  ArchiveWriter& Writer() { return writer_; }

 private:
  bool AddEntry(const fs::path& path, bool folder) {
    std::string systemName = path.lexically_normal().string();
    while (!systemName.empty() && (systemName.back() == '/' || systemName.back() == '\\')) systemName.pop_back();
    if (systemName.empty() || systemName == ".") return true;

    // The stored name: relative, backslash-separated, no drive or parent steps.
    std::string stored = path.lexically_normal().relative_path().string();
    for (char& c : stored)
      if (c == '/') c = '\\';
    while (stored.rfind("..\\", 0) == 0) stored.erase(0, 3);
    while (!stored.empty() && stored.back() == '\\') stored.pop_back();
    if (stored.empty() || stored == "..") return true;

    DirEntry entry;
    if (!LookUp(systemName.c_str(), nullptr, &entry)) {
      std::fprintf(stderr, "Cannot open %s\n", systemName.c_str());
      return false;
    }

    FileSpec spec;
    if (folder) spec = FileSpec::Folder("");
    if (IsPlainAscii(stored)) {
      spec.name = stored;
    } else {
      char16_t wide[1024];
      char ansi[1024], oem[1024];
      if (!ToWide(stored.c_str(), wide, 1024) || !ToNarrow(wide, ansi, 1024) || !AnsiToOem(ansi, oem, 1024)) {
        std::fprintf(stderr, "Name too long: %s\n", systemName.c_str());
        return false;
      }
      spec.name = oem;
      spec.wide_name = wide;
      spec.name_form = NameForm::Compact;
    }
    spec.attributes = folder ? (entry.attributes | 0x10) : entry.attributes;
    spec.dos_time = entry.modificationTime.DosTime();
    spec.times[0].present = true;
    spec.times[0].fraction_bytes = 3;
    spec.times[0].fraction = entry.modificationTime.remainder & 0xFFFFFF;

    if (!folder) {
      ByteVector data;
      if (!ReadWholeFile(path, &data)) {
        std::fprintf(stderr, "Cannot open %s\n", systemName.c_str());
        return false;
      }
      PackEntry(data, options_.solid && filesPacked_ > 0, &spec);
      filesPacked_++;
      if (!options_.password.empty()) {
        spec.password = options_.password;
        NewSalt(spec.salt);
      }
    }
    if (!options_.quiet) std::printf("Adding %s\n", stored.c_str());
    writer_.File(spec);
    return true;
  }

  void NewSalt(uint8_t salt[8]) {
    saltCounter_++;
    for (int i = 0; i < 8; i++) salt[i] = static_cast<uint8_t>((saltCounter_ * 0x9E3779B97F4A7C15ull) >> (8 * i));
  }

  const Options& options_;
  ArchiveWriter writer_;
  int filesPacked_ = 0;
  uint64_t saltCounter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "a") != 0) return Usage();
  Options options;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string sw = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (sw == "-p") {
      if (!value(&options.password)) return Usage();
    } else if (sw == "-hp") {
      if (!value(&options.password)) return Usage();
      options.encryptHeaders = true;
    } else if (sw == "-c") {
      if (!value(&options.commentFile)) return Usage();
    } else if (sw == "-sfx") {
      if (!value(&options.module)) return Usage();
    } else if (sw == "-s") {
      options.solid = true;
    } else if (sw == "-q") {
      options.quiet = true;
    } else {
      return Usage();
    }
  }
  if (argc - i < 2) return Usage();
  options.archive = argv[i++];
  for (; i < argc; i++) options.paths.push_back(argv[i]);
  if (!options.password.empty() && options.password.size() > 127) {
    std::fprintf(stderr, "The password is longer than 127 characters\n");
    return 2;
  }

  Packer packer(options);
  ArchiveWriter& w = packer.Writer();
  if (!options.module.empty()) {
    ByteVector module;
    if (!ReadWholeFile(options.module, &module)) {
      std::fprintf(stderr, "Cannot open %s\n", options.module.c_str());
      return 6;
    }
    w.Prefix(module);
  }
  uint16_t mainFlags = options.solid ? MainSolid : 0;
  if (options.encryptHeaders) {
    w.HeaderPassword(options.password);
    w.VaryHeaderSalts(true);
    w.Main(mainFlags | MainEncryptedHeaders | MainCryptVersion, 29);
  } else {
    w.Main(mainFlags);
  }
  if (!options.commentFile.empty()) {
    ByteVector text;
    if (!ReadWholeFile(options.commentFile, &text)) {
      std::fprintf(stderr, "Cannot open %s\n", options.commentFile.c_str());
      return 6;
    }
    w.Comment(std::string(text.begin(), text.end()));
  }
  for (const std::string& path : options.paths)
    if (!packer.AddPath(path)) return 6;
  w.End();

  // Written to a temporary name first, so a failure never leaves a half archive behind.
  std::string temp = options.archive + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(w.Bytes().data()), static_cast<std::streamsize>(w.Bytes().size()));
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      std::fprintf(stderr, "Write error in the file %s. Probably the disk is full\n", options.archive.c_str());
      return 5;
    }
  }
  std::error_code ec;
  fs::rename(temp, options.archive, ec);
  if (ec) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "Cannot create %s\n", options.archive.c_str());
    return 9;
  }
  if (!options.quiet) std::printf("Done: %s, %zu bytes\n", options.archive.c_str(), w.Bytes().size());
  return 0;
}
