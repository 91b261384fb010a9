// zefpack: builds Zef archives and self-extracting executables from files and folders.
//
//   zefpack a [switches] ARCHIVE PATH...
//     -p PASSWORD   encrypt the file data
//     -hp PASSWORD  encrypt the file data and every header
//     -c FILE       archive comment (the module's script) from FILE
//     -sfx          put the module built with zefpack in front of the archive (a
//                   self-extracting executable); -sfx=MODULE puts MODULE there instead
//     -tr FILE      the module's translation block from FILE, between module and archive
//     -s            solid archive
//     -m0..-m5      store only, or pack with compression level 1 (fastest) to 5 (best); -m3.
//                   Up to -m3 LZ with filters only (fast extraction); -m4 and -m5 also use
//                   PPM for text (smaller, slower to extract)
//     -v SIZE       split into volumes of SIZE bytes of packed data (suffix k or m);
//                   ARCHIVE names the set: NAME.part1.zef, NAME.part2.zef, ...; with a
//                   module the first one is NAME.part1.exe
//     -q            no progress lines
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pack/archive_writer.h"
#include "pack/entry_packer.h"
#include "pack/translation_block.h"
#include "pack/volume_writer.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zefpack a [-p PASSWORD] [-hp PASSWORD] [-c COMMENTFILE] [-sfx[=MODULE]] [-tr FILE]\n"
               "                 [-s] [-m0..-m5] [-v SIZE] [-q] ARCHIVE PATH...\n");
  return 2;  // the fatal-error code: nothing was written
}

bool ReadWholeFile(const fs::path& path, ByteVector* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A byte count with an optional k or m suffix.
bool ParseSize(const std::string& text, uint64_t* size) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  uint64_t unit = 1;
  if (*end == 'k' || *end == 'K') unit = 1024, end++;
  else if (*end == 'm' || *end == 'M') unit = 1024 * 1024, end++;
  if (*end != 0 || n == 0 || end == text.c_str()) return false;
  *size = n * unit;
  return true;
}

bool IsPlainAscii(const std::u16string& s) {
  for (char16_t c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The system's narrow form of a name, for messages.
std::string Narrow(const std::u16string& wide) {
  char narrow[1024];
  if (wide.size() >= 1024 || !ToNarrow(wide.c_str(), narrow, 1024)) return "?";
  return narrow;
}

// The module built with the project: where the build put it, else beside this program.
std::string BuiltModule(const char* argv0) {
  std::error_code ec;
#ifdef ZEF_SFX_MODULE
  if (fs::is_regular_file(ZEF_SFX_MODULE, ec)) return ZEF_SFX_MODULE;
#endif
  fs::path beside = fs::absolute(argv0, ec).parent_path() / "zefsfx.exe";
  return beside.string();
}

struct Options {
  std::string password;
  bool encryptHeaders = false;
  std::string commentFile;
  std::string module;
  bool builtModule = false;
  std::string translationFile;
  bool solid = false;
  int level = 3;
  uint64_t volumeSize = 0;
  bool quiet = false;
  std::string archive;
  std::vector<std::string> paths;
};

class Packer {
 public:
  explicit Packer(const Options& options) : options_(options), entries_(options.level, options.solid) {}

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

  // The entries in archive order.
  const std::vector<EntryRecipe>& Recipes() const { return recipes_; }

 private:
  bool AddEntry(const fs::path& path, bool folder) {
    // Names go through UTF-16, which holds every name the system can give, also on Windows
    // where the narrow form of a path is not in the ANSI code page.
    std::u16string systemWide = path.lexically_normal().u16string();
    while (!systemWide.empty() && (systemWide.back() == u'/' || systemWide.back() == u'\\')) systemWide.pop_back();
    if (systemWide.empty() || systemWide == u".") return true;
    std::string shown = Narrow(systemWide);

    // The stored name: relative, backslash-separated, no drive or parent steps.
    std::u16string stored = path.lexically_normal().relative_path().u16string();
    for (char16_t& c : stored)
      if (c == u'/') c = u'\\';
    while (stored.rfind(u"..\\", 0) == 0) stored.erase(0, 3);
    while (!stored.empty() && stored.back() == u'\\') stored.pop_back();
    if (stored.empty() || stored == u"..") return true;
    if (systemWide.size() >= 1024 || stored.size() >= 1024) {
      std::fprintf(stderr, "Name too long: %s\n", shown.c_str());
      return false;
    }

    DirEntry entry;
    if (!LookUp(shown.c_str(), systemWide.c_str(), &entry)) {
      std::fprintf(stderr, "Cannot open %s\n", shown.c_str());
      return false;
    }

    EntryRecipe recipe;
    if (folder) recipe = EntryRecipe::Folder("");
    if (IsPlainAscii(stored)) {
      recipe.name.assign(stored.begin(), stored.end());
    } else {
      char ansi[1024], oem[1024];
      if (!ToNarrow(stored.c_str(), ansi, 1024) || !AnsiToOem(ansi, oem, 1024)) {
        std::fprintf(stderr, "Name too long: %s\n", shown.c_str());
        return false;
      }
      recipe.name = oem;
      recipe.wide_name = stored;
      recipe.name_form = NameForm::Compact;
    }
    recipe.attributes = folder ? (entry.attributes | 0x10) : entry.attributes;
    recipe.dos_time = entry.modificationTime.DosTime();
    recipe.times[0].present = true;
    recipe.times[0].fraction_bytes = 3;
    recipe.times[0].fraction = entry.modificationTime.remainder & 0xFFFFFF;
    recipe.times[0].plus_one_second = (entry.modificationTime.second & 1) != 0;  // DOS time keeps even seconds

    if (!folder) {
      ByteVector data;
      if (!ReadWholeFile(path, &data)) {
        std::fprintf(stderr, "Cannot open %s\n", shown.c_str());
        return false;
      }
      entries_.Pack(data, &recipe);
      if (!options_.password.empty()) {
        recipe.password = options_.password;
        NewSalt(recipe.salt);
      }
    }
    if (!options_.quiet) std::printf("Adding %s\n", Narrow(stored).c_str());
    recipes_.push_back(std::move(recipe));
    return true;
  }

  void NewSalt(uint8_t salt[8]) {
    saltCounter_++;
    for (int i = 0; i < 8; i++) salt[i] = static_cast<uint8_t>((saltCounter_ * 0x9E3779B97F4A7C15ull) >> (8 * i));
  }

  const Options& options_;
  EntryPacker entries_;
  std::vector<EntryRecipe> recipes_;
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
      options.builtModule = true;
    } else if (sw.compare(0, 5, "-sfx=") == 0 && sw.size() > 5) {
      options.module = sw.substr(5);
    } else if (sw == "-tr") {
      if (!value(&options.translationFile)) return Usage();
    } else if (sw == "-s") {
      options.solid = true;
    } else if (sw.size() == 3 && sw.compare(0, 2, "-m") == 0 && sw[2] >= '0' && sw[2] <= '5') {
      options.level = sw[2] - '0';
    } else if (sw == "-v") {
      std::string size;
      if (!value(&size) || !ParseSize(size, &options.volumeSize)) return Usage();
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

  if (options.volumeSize > 0 && options.encryptHeaders) {
    std::fprintf(stderr, "Volumes cannot be combined with encrypted headers\n");
    return 2;
  }
  if (options.builtModule) options.module = BuiltModule(argv[0]);
  if (!options.translationFile.empty() && options.module.empty()) {
    std::fprintf(stderr, "A translation block needs a module (-sfx)\n");
    return 2;
  }
  ByteVector module, comment;
  if (!options.module.empty() && !ReadWholeFile(options.module, &module)) {
    std::fprintf(stderr, "Cannot open %s\n", options.module.c_str());
    return 6;
  }
  if (!options.translationFile.empty()) {
    ByteVector file, block;
    std::string error;
    if (!ReadWholeFile(options.translationFile, &file)) {
      std::fprintf(stderr, "Cannot open %s\n", options.translationFile.c_str());
      return 6;
    }
    if (!BuildTranslationBlock(std::string(file.begin(), file.end()), &block, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    module.insert(module.end(), block.begin(), block.end());
  }
  if (!options.commentFile.empty() && !ReadWholeFile(options.commentFile, &comment)) {
    std::fprintf(stderr, "Cannot open %s\n", options.commentFile.c_str());
    return 6;
  }

  Packer packer(options);
  for (const std::string& path : options.paths)
    if (!packer.AddPath(path)) return 6;

  uint16_t mainFlags = options.solid ? MainSolid : 0;
  std::vector<std::pair<std::string, ByteVector>> outputs;  // file name, bytes
  if (options.volumeSize > 0) {
    std::string base = options.archive;
    bool exe = base.size() > 4 && (base.compare(base.size() - 4, 4, ".exe") == 0 || base.compare(base.size() - 4, 4, ".EXE") == 0);
    if (base.size() > 4 && (exe || base.compare(base.size() - 4, 4, ".zef") == 0)) base.resize(base.size() - 4);
    VolumeSetLayout layout;
    layout.new_numbering = true;
    layout.volume_data_size = options.volumeSize;
    layout.main_flags = mainFlags | MainNewNumbering;
    VolumeWriter v(layout);
    if (!module.empty()) v.Prefix(module);
    if (!comment.empty()) v.Comment(std::string(comment.begin(), comment.end()));
    for (const EntryRecipe& s : packer.Recipes()) v.File(s);
    std::vector<ByteVector> volumes = v.Finish();
    for (size_t i = 0; i < volumes.size(); i++) {
      // A self-extracting first volume keeps its .exe (NAME.part1.exe); the module then looks
      // for NAME.part2.zef and on.
      std::string name = VolumeWriter::VolumeName(base, static_cast<int>(i), true);
      if (i == 0 && !module.empty()) name = name.substr(0, name.size() - 4) + ".exe";
      outputs.emplace_back(name, std::move(volumes[i]));
    }
  } else {
    ArchiveWriter w;
    if (!module.empty()) w.Prefix(module);
    if (options.encryptHeaders) {
      w.HeaderPassword(options.password);
      w.VaryHeaderSalts(true);
      w.Main(mainFlags | MainEncryptedHeaders | MainCryptVersion, 29);
    } else {
      w.Main(mainFlags);
    }
    if (!comment.empty()) w.Comment(std::string(comment.begin(), comment.end()));
    for (const EntryRecipe& s : packer.Recipes()) w.File(s);
    w.End();
    outputs.emplace_back(options.archive, w.Bytes());
  }

  // Every file is written under a temporary name first and renamed only when all of them
  // were written, so a failure never leaves a half archive or a half volume set.
  std::vector<std::string> temps, done;
  auto removeAll = [&]() {
    for (const std::string& t : temps) std::remove(t.c_str());
    for (const std::string& d : done) std::remove(d.c_str());
  };
  for (const auto& [name, bytes] : outputs) {
    std::string temp = name + ".tmp";
    temps.push_back(temp);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      removeAll();
      std::fprintf(stderr, "Write error in the file %s. Probably the disk is full\n", name.c_str());
      return 5;
    }
  }
  for (size_t k = 0; k < outputs.size(); k++) {
    std::error_code ec;
    fs::rename(temps[k], outputs[k].first, ec);
    if (ec) {
      removeAll();
      std::fprintf(stderr, "Cannot create %s\n", outputs[k].first.c_str());
      return 9;
    }
    done.push_back(outputs[k].first);
  }
  if (!options.quiet)
    for (const auto& [name, bytes] : outputs) std::printf("Done: %s, %zu bytes\n", name.c_str(), bytes.size());
  return 0;
}
