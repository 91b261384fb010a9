// zefpack: builds Zef archives and self-extracting executables from files and folders.
// The switches are described in kHelp below.
//
// The inputs are listed first (names, times, sizes); then worker threads pack groups of files
// while the main thread writes the finished entries in archive order to a temporary file,
// which gets the archive's name only when everything was written. A group is a run of files
// that continue each other's codec state (one file alone in a non-solid archive); its bytes
// depend only on its files, so the archive is the same for any number of threads. A large
// file is read in pieces as it is packed, its packed bytes kept in a spill file beside the
// archive until their turn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "pack/archive_writer.h"
#include "pack/entry_packer.h"
#include "pack/translation_block.h"
#include "pack/volume_writer.h"
#include "platform/file_system.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// The defaults named in this text repeat the initial values in Options: -m3 is level = 3 and -s8m
// is groupSize = 8 << 20, so a change to either place needs the same change in the other. The exit
// codes listed here are likewise plain literals in main, Usage and WriteError.
const char kHelp[] =
    "usage: zefpack a [switches] ARCHIVE PATH...\n"
    "\n"
    "Packs files and folders into ARCHIVE. A PATH may be @LISTFILE: the paths named in the\n"
    "file, one a line. Names are stored as given when a PATH is relative and stays inside the\n"
    "current folder (docs/manual is stored as docs\\manual\\...); an absolute PATH, or one that\n"
    "leaves the current folder, is stored from its last name (/opt/app/bin is stored as\n"
    "bin\\...). A PATH ending in /. stores the folder's contents without the folder.\n"
    "\n"
    "  -m0..-m5      store only, or compression level 1 (fastest) to 5 (smallest); -m3.\n"
    "                Up to -m3 LZ with filters only (fast extraction); -m4 and -m5 also\n"
    "                use PPM for text where it pays (smaller, slower to extract)\n"
    "  -s            one solid stream: smallest, but extracting one file decodes all\n"
    "                files before it\n"
    "  -sSIZE        solid groups of about SIZE bytes of input (suffix k or m); each group\n"
    "                decodes on its own. The default is -s8m: a tree of small files packs\n"
    "                almost as well as one solid stream, one file is reached by decoding\n"
    "                at most its group, and the groups pack in parallel\n"
    "  -s-           not solid: every file packed alone (fastest access to single files)\n"
    "  -mt N         N threads (default: one per core); the archive does not depend on N\n"
    "  -p PASSWORD   encrypt the file data\n"
    "  -hp PASSWORD  encrypt the file data and every header\n"
    "  -c FILE       archive comment (the module's script) from FILE\n"
    "  -sfx          put the module built with zefpack in front of the archive (a\n"
    "                self-extracting executable); -sfx=MODULE puts MODULE there instead\n"
    "  -tr FILE      the module's translation block from FILE, between module and archive\n"
    "  -v SIZE       split into volumes of SIZE bytes of packed data (suffix k or m);\n"
    "                ARCHIVE names the set: NAME.part1.zef, NAME.part2.zef, ...; with a\n"
    "                module the first one is NAME.part1.exe\n"
    "  -x MASK       leave out files and folders that match MASK (repeatable); a mask\n"
    "                without a slash matches names at any depth (-x *.obj), one with a\n"
    "                slash the stored path (-x docs/*.tmp); * and ? are wildcards\n"
    "  -x@FILE       leave out what the masks in FILE match, one a line\n"
    "  -ts           also store creation and access times (the modification time always)\n"
    "  -inul         no output except error messages (-q is the same)\n"
    "  --help        this text\n"
    "\n"
    "On a terminal a progress line shows the percentage, the rate and the time left;\n"
    "otherwise each added file is named on a line. Exit codes: 0 success, 2 bad command\n"
    "line, 5 write error, 6 open error, 9 create error.\n";

int Usage() {
  std::fprintf(stderr, "usage: zefpack a [switches] ARCHIVE PATH...   (zefpack --help lists the switches)\n");
  return 2;  // the fatal-error code: nothing was written
}

bool ReadWholeFile(const fs::path& path, ByteVector* out) {
  // Opening at the end lets tellg give the size, so the buffer is sized once. On failure out may
  // already have been resized, so its contents count only when the result is true.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out->resize(size_t(size));
  in.seekg(0);
  // A file that shrank after it was measured gives a short read, which counts as a failure; an
  // empty file skips the read and succeeds with an empty buffer.
  if (size > 0 && !in.read(reinterpret_cast<char*>(out->data()), size)) return false;
  // A file that grew since it was measured: the rest too.
  out->insert(out->end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Appends to lines, without clearing it. Trailing blanks and the carriage return of CRLF files are
// cut, leading blanks are kept, and lines that end up empty are skipped.
bool ReadLines(const std::string& file, std::vector<std::string>* lines) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) lines->push_back(line);
  }
  // The loop ends with the end-of-file and fail bits set even on success, so only the bad bit
  // tells a real read error.
  return !in.bad();
}

// A byte count with an optional k or m suffix.
bool ParseSize(const std::string& text, uint64_t* size) {
  // strtoull leaves end at the first character it did not use. For "8m" that is the m, so n is 8,
  // unit is 1048576 and the result 8388608; "8mb" is refused because a character remains after the
  // suffix. The caller's value is written only on success.
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  uint64_t unit = 1;
  if (*end == 'k' || *end == 'K') unit = 1024, end++;
  else if (*end == 'm' || *end == 'M') unit = 1024 * 1024, end++;
  // Zero is refused because both users of this function give it another meaning: group size 0 is a
  // non-solid archive and volume size 0 is a single file.
  if (*end != 0 || n == 0 || end == text.c_str()) return false;
  *size = n * unit;
  return true;
}

// Decides how a name is stored. Characters from 0x20 to 0x7E fit one byte unchanged, so AddEntry
// can copy them straight into the narrow name; one character outside that range sends the name
// through the code page conversions and adds the wide form.
bool IsPlainAscii(const std::u16string& s) {
  for (char16_t c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The system's narrow form of a name, for messages.
std::string Narrow(const std::u16string& wide) {
  // A name that does not fit or cannot be converted becomes "?". That is acceptable for a message,
  // but AddEntry also passes this form to LookUp, together with the wide one.
  char narrow[1024];
  if (wide.size() >= 1024 || !ToNarrow(wide.c_str(), narrow, 1024)) return "?";
  return narrow;
}

// Folds only a to z and the slash; other letters, such as accented ones, must match exactly.
char16_t Folded(char16_t c) {
  if (c == u'/') return u'\\';
  return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;
}

// "*" and "?" matching without regard to ASCII case; "/" and "\" are the same.
bool Wildcard(const char16_t* mask, const char16_t* name) {
  // star points just behind the last "*" seen and resume at the name position where that "*"
  // currently stops. Going back only to the last star is enough, since an earlier one can gain
  // nothing by taking more, so no recursion is needed.
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*name) {
    if (*mask == u'*') {
      star = ++mask;
      resume = name;
    } else if (*mask && (*mask == u'?' || Folded(*mask) == Folded(*name))) {
      mask++;
      name++;
    } else if (star) {
      mask = star;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == u'*') mask++;
  // Only stars may remain once the name is used up, because they can match nothing.
  return *mask == 0;
}

struct ExclusionMask {
  std::u16string mask;
  bool wholePath;  // has a separator: matched against the stored path
};

// Expects backslashes as the separators in stored, which AddArgument and Add provide. A mask
// without a separator sees only the last name, yet works at any depth because Add asks again for
// each folder and file it reaches.
bool Excluded(const std::vector<ExclusionMask>& masks, const std::u16string& stored) {
  const size_t slash = stored.find_last_of(u'\\');
  const std::u16string last = slash == std::u16string::npos ? stored : stored.substr(slash + 1);
  for (const ExclusionMask& m : masks)
    if (Wildcard(m.mask.c_str(), m.wholePath ? stored.c_str() : last.c_str())) return true;
  return false;
}

// A marker, not a size, so it has to be tested before the group size enters arithmetic: doubling
// it, for example, would wrap around.
constexpr uint64_t kOneGroup = UINT64_MAX;

// The module built with the project: where the build put it, else beside this program.
std::string BuiltModule(const char* argv0) {
  // The path compiled in is used only while a file exists there. The second choice is returned
  // unchecked; main finds out when it reads the module and reports the name.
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
  // Resolved after all switches are read, so -sfx overrides a module named with -sfx= whatever
  // their order.
  bool builtModule = false;
  std::string translationFile;
  uint64_t groupSize = uint64_t(8) << 20;  // 0: not solid; kOneGroup: one solid stream
  int level = 3;
  uint64_t volumeSize = 0;
  bool quiet = false;
  bool extendedTimes = false;
  int threads = 0;  // 0: one per core
  std::vector<ExclusionMask> excludes;
  std::string archive;
  std::vector<std::string> paths;
};

// One entry of the archive: its header fields now, its data once a worker has packed it.
struct Item {
  fs::path source;
  uint64_t size = 0;
  bool folder = false;
  EntryRecipe recipe;
  // A large file is read in pieces, its packed bytes kept in a spill file until written.
  bool streamed = false;
  std::string spill;
  OutsideKind kind = OutsideKind::Stored;
};

// Files from this size on are packed from where they lie, so that memory does not grow
// with them; in the budget of the threads such a file counts as this many bytes.
constexpr uint64_t kStreamAbove = uint64_t(16) << 20;
constexpr uint64_t kStreamWeight = uint64_t(16) << 20;

class SourceFile : public FileSource {
 public:
  explicit SourceFile(const fs::path& path) : in_(path, std::ios::binary) {}
  bool Open() const { return bool(in_); }
  bool ReadAt(uint64_t offset, uint8_t* to, size_t n) override {
    in_.clear();
    in_.seekg(std::streamoff(offset));
    return in_ && in_.read(reinterpret_cast<char*>(to), std::streamsize(n)) && size_t(in_.gcount()) == n;
  }

 private:
  std::ifstream in_;
};

// The packed bytes of a large file on their way to the archive.
class SpillFile : public EncoderOutput {
 public:
  explicit SpillFile(const std::string& name) : file_(std::fopen(name.c_str(), "wb")) {}
  ~SpillFile() { Close(); }
  bool Open() const { return file_ != nullptr; }
  void Write(const uint8_t* data, size_t size) override {
    if (!file_ || std::fwrite(data, 1, size, file_) != size) {
      failed_ = true;
      throw std::runtime_error("write error");
    }
  }
  bool Failed() const { return failed_; }
  bool Close() {
    if (!file_) return false;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  std::FILE* file_;
  bool failed_ = false;
};

// withDosTime is false for the modification time, whose DOS form is already in the recipe's
// dos_time, and true for the other two, which have no field of their own there.
ExtTime ExtendedTime(const TimeRecord& t, bool withDosTime) {
  ExtTime e;
  // A year of 0 stands for a time that is not set; the record is then returned as it was
  // constructed.
  if (t.year == 0) return e;
  e.present = true;
  if (withDosTime) e.dos_time = t.DosTime();
  e.fraction_bytes = 3;
  // Three bytes hold 24 bits, which is what the mask keeps. For 12:30:45 the DOS time says 44
  // seconds, the flag below adds the missing one, and this fraction adds the part below a second.
  e.fraction = t.remainder & 0xFFFFFF;
  e.plus_one_second = (t.second & 1) != 0;  // DOS time keeps even seconds
  return e;
}

class Lister {
 public:
  // Keeps a reference, so the options must outlive the lister and their masks and archive name
  // must be final before the first AddArgument.
  explicit Lister(const Options& options) : options_(options) {}

  bool AddArgument(const std::string& argument) {
    // A lone "@" is an ordinary path. Each line of a list file comes back through this method, so
    // a line may itself name another list with "@".
    if (argument.size() > 1 && argument[0] == '@') {
      std::vector<std::string> lines;
      if (!ReadLines(argument.substr(1), &lines)) {
        std::fprintf(stderr, "Cannot open %s\n", argument.c_str() + 1);
        return false;
      }
      for (const std::string& line : lines)
        if (!AddArgument(line)) return false;
      return true;
    }
    const fs::path given(argument);
    // Has to be read from the path as given, because normalizing turns "docs/." into "docs/" and
    // loses the difference. A bare "." needs no such mark: its stored name becomes empty further
    // down.
    const bool contentsOnly = given.filename() == "." && argument != ".";
    fs::path normal = given.lexically_normal();
    // Normalizing keeps a trailing separator, and filename() of "docs/" is empty. Cutting it makes
    // the last name "docs"; the length test keeps a lone "/" whole.
    std::u16string text = normal.u16string();
    while (text.size() > 1 && (text.back() == u'/' || text.back() == u'\\')) text.pop_back();
    normal = fs::path(text);
    // Stored names: as given for a relative path inside the current folder, else from the
    // path's last name on.
    std::u16string stored;
    // After normalizing, a path that climbs out of the current folder begins with "..", so the
    // first element is enough: "docs/../../x" becomes "../x" and is stored as "x".
    const bool leaves = normal.has_root_name() || normal.has_root_directory() ||
                        (!normal.empty() && *normal.begin() == "..");
    // Tested before leaves, so "/opt/app/." stores the contents of app without the name app.
    if (contentsOnly) {
      stored.clear();
    } else if (leaves) {
      const fs::path last = normal.filename();
      // A path such as "../.." has no name of its own, so its contents are stored without a folder
      // in front.
      stored = last == ".." || last == "." ? u"" : last.u16string();
    } else {
      stored = normal == "." ? u"" : normal.u16string();
    }
    for (char16_t& c : stored)
      if (c == u'/') c = u'\\';
    std::error_code ec;
    if (!fs::exists(normal, ec)) {
      std::fprintf(stderr, "Cannot open %s\n", argument.c_str());
      return false;
    }
    return Add(normal, stored);
  }

  // main and the packer share this vector by reference. Its length and order must stay fixed from
  // the moment the packer is built, since workers hold references into it and groups are index
  // ranges.
  std::vector<Item>& Items() { return items_; }

 private:
  // Walks depth first and adds a folder before what it holds. An empty stored name means the
  // contents go to the top of the archive: the folder gets no entry, no mask is applied to it, and
  // its children are stored under their own names.
  bool Add(const fs::path& path, const std::u16string& stored) {
    std::error_code ec;
    // An archive of a folder that holds it does not take in its own earlier version.
    if (IsOutput(path)) return true;
    const bool folder = fs::is_directory(path, ec);
    if (!stored.empty()) {
      // Leaving something out counts as success. Returning here also skips the children, so a mask
      // that matches a folder removes everything below it.
      if (Excluded(options_.excludes, stored)) return true;
      if (!AddEntry(path, stored, folder)) return false;
    }
    if (!folder) return true;
    std::vector<fs::path> children;
    for (const auto& child : fs::directory_iterator(path, ec)) children.push_back(child.path());
    if (ec) {
      std::fprintf(stderr, "Cannot open %s\n", Narrow(path.u16string()).c_str());
      return false;
    }
    // The order in which a folder is read is unspecified. Sorting fixes the archive order, and
    // with it the groups and the bytes of the archive.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      const std::u16string name = child.filename().u16string();
      if (!Add(child, stored.empty() ? name : stored + u"\\" + name)) return false;
    }
    return true;
  }

  bool AddEntry(const fs::path& path, const std::u16string& stored, bool folder) {
    // Names go through UTF-16, which holds every name the system can give, also on Windows
    // where the narrow form of a path is not in the ANSI code page.
    const std::u16string systemWide = path.u16string();
    const std::string shown = Narrow(systemWide);
    // The conversion buffers here and in Narrow hold 1024 characters, terminator included, so 1023
    // is the longest name taken.
    if (systemWide.size() >= 1024 || stored.size() >= 1024) {
      std::fprintf(stderr, "Name too long: %s\n", shown.c_str());
      return false;
    }
    DirEntry entry;
    if (!LookUp(shown.c_str(), systemWide.c_str(), &entry)) {
      std::fprintf(stderr, "Cannot open %s\n", shown.c_str());
      return false;
    }
    Item item;
    item.source = path;
    item.folder = folder;
    item.size = folder ? 0 : entry.size;
    EntryRecipe& recipe = item.recipe;
    // Replaces the whole recipe, so it must come before the name, attributes and times are filled
    // in.
    if (folder) recipe = EntryRecipe::Folder("");
    if (IsPlainAscii(stored)) {
      recipe.name.assign(stored.begin(), stored.end());
    } else {
      // The stored name goes from UTF-16 to ANSI to OEM. Characters may be lost on the way, so the
      // exact name travels beside it in wide_name.
      char ansi[1024], oem[1024];
      if (!ToNarrow(stored.c_str(), ansi, 1024) || !AnsiToOem(ansi, oem, 1024)) {
        std::fprintf(stderr, "Name too long: %s\n", shown.c_str());
        return false;
      }
      recipe.name = oem;
      recipe.wide_name = stored;
      recipe.name_form = NameForm::Compact;
    }
    // 0x10 is the DOS directory attribute, set here whatever the lookup reported.
    recipe.attributes = folder ? (entry.attributes | 0x10) : entry.attributes;
    recipe.dos_time = entry.modificationTime.DosTime();
    // The extended record only where the DOS time (even seconds) is not exact.
    if (options_.extendedTimes || (entry.modificationTime.second & 1) != 0 || entry.modificationTime.remainder != 0)
      recipe.times[0] = ExtendedTime(entry.modificationTime, false);
    if (options_.extendedTimes) {
      recipe.times[1] = ExtendedTime(entry.creationTime, true);
      recipe.times[2] = ExtendedTime(entry.accessTime, true);
    }
    // A folder has no data to encrypt, so it gets neither password nor salt.
    if (!folder && !options_.password.empty()) {
      recipe.password = options_.password;
      NewSalt(recipe.salt);
    }
    items_.push_back(std::move(item));
    return true;
  }

  void NewSalt(uint8_t salt[8]) {
    saltCounter_++;
    for (int i = 0; i < 8; i++) salt[i] = static_cast<uint8_t>((saltCounter_ * 0x9E3779B97F4A7C15ull) >> (8 * i));
  }

  // Compares absolute, normalized paths as text. The pair of names is built at the first call and
  // reused, since the archive's name does not change during the listing.
  bool IsOutput(const fs::path& path) {
    if (outputs_.empty()) {
      std::error_code ec;
      const fs::path archive = fs::absolute(fs::path(options_.archive), ec).lexically_normal();
      outputs_.push_back(archive);
      outputs_.push_back(fs::path(archive.native() + fs::path(".tmp").native()));
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    return std::find(outputs_.begin(), outputs_.end(), absolute) != outputs_.end();
  }

  const Options& options_;
  std::vector<Item> items_;
  std::vector<fs::path> outputs_;  // the archive and its temporary name
  uint64_t saltCounter_ = 0;
};

// Worker threads pack groups, large ones first within a look-ahead of input bytes; the
// writer takes the entries in archive order as they become ready. A group starts only while
// the input bytes of the groups not yet written stay within the budget (the next group to be
// written always may), so memory holds a few groups whatever the size of the input.
class ParallelPacker {
 public:
  // streamTo: the archive's name, beside which large files spill their packed bytes (empty:
  // every file is read whole).
  ParallelPacker(std::vector<Item>& items, const Options& options, int threads, const std::string& streamTo)
      : items_(items), options_(options), ready_(items.size(), 0) {
    uint64_t inGroup = 0;
    for (size_t i = 0; i < items_.size(); i++) {
      Item& item = items_[i];
      const uint64_t size = item.size;
      const bool alone = options_.groupSize == 0;
      if (groups_.empty() || alone || (options_.groupSize != kOneGroup && inGroup > 0 &&
                                       inGroup + size > options_.groupSize)) {
        groups_.push_back({i, i, 0, 0});
        inGroup = 0;
      }
      item.streamed = !streamTo.empty() && !item.folder && size >= kStreamAbove;
      if (item.streamed) {
        item.spill = streamTo + ".tmp" + std::to_string(i);
        spills_.push_back(item.spill);
      }
      groups_.back().end = i + 1;
      groups_.back().bytes += size;
      groups_.back().weight += item.streamed ? kStreamWeight : size;
      inGroup += size;
    }
    started_.assign(groups_.size(), 0);
    budget_ = std::max<uint64_t>(uint64_t(threads) * (uint64_t(32) << 20), options_.groupSize == kOneGroup
                                                                                 ? 0
                                                                                 : 2 * options_.groupSize);
    for (int t = 0; t < threads; t++) workers_.emplace_back([this] { Work(); });
  }

  ~ParallelPacker() {
    Stop();
    for (const std::string& name : spills_) std::remove(name.c_str());
  }

  // Waits until entry i is packed; false when it could not be read (message in Error).
  bool Wait(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    readyChanged_.wait(lock, [&] { return ready_[i] != 0; });
    return ready_[i] == 1;
  }
  const std::string& Error() const { return error_; }
  int ErrorCode() const { return errorCode_; }

  // Entry i is written: its memory goes, and at a group's end the next groups may start.
  void Written(size_t i) {
    items_[i].recipe = EntryRecipe();
    std::lock_guard<std::mutex> lock(mutex_);
    if (writtenGroup_ < groups_.size() && i + 1 == groups_[writtenGroup_].end) {
      pending_ -= groups_[writtenGroup_].weight;
      writtenGroup_++;
      mayStart_.notify_all();
    }
  }

  // May be called more than once, as main and the destructor do, because joined threads are
  // skipped. A worker in the middle of a file finishes that file first, so this can take a while.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    mayStart_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  struct Group {
    size_t first, end;
    uint64_t bytes;   // input
    uint64_t weight;  // in the budget: the input held in memory
  };

  void Work() {
    EntryPacker packer(options_.level, options_.groupSize != 0);
    for (;;) {
      size_t g;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          if (stop_) return;
          AdvanceWindow();
          if (nextGroup_ >= groups_.size()) return;
          if (PickGroup(&g)) break;
          mayStart_.wait(lock);
        }
        started_[g] = 1;
        waiting_.erase({groups_[g].bytes, g});
        pending_ += groups_[g].weight;
      }
      packer.StartGroup();
      for (size_t i = groups_[g].first; i < groups_[g].end; i++) {
        const char result = PackItem(packer, items_[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        ready_[i] = result;
        readyChanged_.notify_all();
        if (result != 1) {
          for (size_t k = i + 1; k < groups_[g].end; k++) ready_[k] = 2;
          break;
        }
        if (stop_) return;
      }
    }
  }

  // Moves the window on: from the first group not started, the groups whose input bytes
  // (started or not) stay within the budget; the first one always belongs to it. Called
  // with the lock held.
  void AdvanceWindow() {
    while (nextGroup_ < groups_.size() && started_[nextGroup_]) windowBytes_ -= groups_[nextGroup_++].weight;
    while (windowEnd_ < groups_.size() &&
           (windowEnd_ == nextGroup_ || windowBytes_ + groups_[windowEnd_].weight <= budget_)) {
      windowBytes_ += groups_[windowEnd_].weight;
      waiting_.insert({groups_[windowEnd_].bytes, windowEnd_});
      windowEnd_++;
    }
  }

  // The largest group of the window not started (the first of equal ones), so that a large
  // file starts early and packs while the small ones around it do: it would otherwise be
  // the last to finish. A group may start while the bytes of the groups started and not
  // written stay within the budget; the next group to be written always may. Called with
  // the lock held; false when the budget allows none now.
  bool PickGroup(size_t* g) const {
    for (const auto& w : waiting_)
      if (w.second == writtenGroup_ || pending_ + groups_[w.second].weight <= budget_) {
        *g = w.second;
        return true;
      }
    return false;
  }

  // 1 packed, 2 failed.
  char PackItem(EntryPacker& packer, Item& item) {
    if (item.folder) return 1;
    ByteVector data;
    std::string failure;
    int code = 6;
    if (item.streamed) {
      SourceFile source(item.source);
      SpillFile spill(item.spill);
      bool packed = false;
      try {
        if (!source.Open()) throw std::runtime_error("cannot open");
        if (!spill.Open()) {
          code = 5;
          throw std::runtime_error("cannot create " + item.spill);
        }
        packed = packer.PackFromSource(source, item.size, spill, &item.recipe, &item.kind);
        if (!spill.Close()) {
          code = 5;
          throw std::runtime_error("write error in " + item.spill);
        }
      } catch (const std::exception& e) {
        if (spill.Failed()) code = 5;
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_.empty()) {
          error_ = "Cannot pack " + Narrow(item.source.u16string()) + ": " + e.what();
          errorCode_ = code;
        }
        return 2;
      }
      if (packed) return 1;
      // The content choice needs more than the sample: the file is packed whole.
      item.streamed = false;
      item.recipe.outside_size.reset();
    }
    if (!ReadWholeFile(item.source, &data)) {
      failure = "Cannot open " + Narrow(item.source.u16string());
    } else {
      try {
        packer.Pack(data, &item.recipe);
        return 1;
      } catch (const std::exception& e) {
        failure = "Cannot pack " + Narrow(item.source.u16string()) + ": " + e.what();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = failure;
    return 2;
  }

  std::vector<Item>& items_;
  const Options& options_;
  std::vector<Group> groups_;
  std::vector<char> ready_;    // per entry: 0 waiting, 1 packed, 2 failed
  std::vector<char> started_;  // per group
  std::string error_;
  int errorCode_ = 6;
  std::vector<std::string> spills_;
  std::mutex mutex_;
  std::condition_variable readyChanged_, mayStart_;
  // Groups of the window not started, largest first.
  struct LargerFirst {
    bool operator()(const std::pair<uint64_t, size_t>& a, const std::pair<uint64_t, size_t>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  std::set<std::pair<uint64_t, size_t>, LargerFirst> waiting_;
  size_t nextGroup_ = 0, writtenGroup_ = 0, windowEnd_ = 0;
  uint64_t pending_ = 0, budget_ = 0, windowBytes_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

bool IsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

// Percent, rate and time left on one line that is rewritten, at most ten times a second.
class ProgressLine {
 public:
  // shown_ starts at the start time, so the first line appears after a tenth of a second at the
  // earliest. It is initialized from start_, which must stay declared before it.
  explicit ProgressLine(uint64_t total) : total_(total), start_(Clock::now()), shown_(start_) {}

  void Update(uint64_t done, bool force = false) {
    const auto now = Clock::now();
    if (!force && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // An input of 0 bytes, such as folders only, shows 100 percent instead of dividing by zero.
    const int percent = total_ ? int(done * 100 / total_) : 100;
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    char left[32] = "";
    // No estimate in the first second, when the rate still jumps. With 300 MB left at 4 MB/s, s is
    // 75 and the text "1:15 left".
    if (rate > 0 && seconds >= 1 && done < total_) {
      const uint64_t s = uint64_t(double(total_ - done) / rate);
      std::snprintf(left, sizeof left, "%llu:%02llu left", static_cast<unsigned long long>(s / 60),
                    static_cast<unsigned long long>(s % 60));
    }
    char bar[21];
    // One mark for every 5 percent: 35 percent fills 7 of 20.
    const int filled = percent / 5;
    for (int i = 0; i < 20; i++) bar[i] = i < filled ? '#' : '.';
    bar[20] = 0;
    // The carriage return goes back to the start of the line, and the fixed widths make a shorter
    // text overwrite a longer one. Without a newline the output has to be flushed by hand.
    std::printf("\r[%s] %3d%%  %7.1f MB/s  %-14s", bar, percent, rate / 1e6, left);
    std::fflush(stdout);
  }
  void Finish(uint64_t done) {
    Update(done, true);
    std::printf("\n");
  }

 private:
  using Clock = std::chrono::steady_clock;
  uint64_t total_;
  Clock::time_point start_, shown_;
};

// Output files under temporary names; put in place all together, or removed.
class OutputFiles {
 public:
  // Covers every early return in main: temporary files vanish unless Commit has succeeded and
  // emptied the lists.
  ~OutputFiles() { Abandon(); }

  bool Open(const std::string& name) {
    Close();
    // Recorded before the file is opened, so Abandon knows the name whatever happens next.
    names_.push_back(name);
    file_ = std::fopen((name + ".tmp").c_str(), "wb");
    if (!file_) {
      failed_ = name;
      return false;
    }
    return true;
  }
  bool Write(const ByteVector& bytes) {
    if (bytes.empty()) return true;
    if (!file_ || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      // Only the first name that failed is kept, so a later error does not hide where the trouble
      // began.
      if (failed_.empty()) failed_ = names_.back();
      return false;
    }
    written_ += bytes.size();
    return true;
  }
  bool Close() {
    // Having no open file counts as success, which lets Open, Commit and main all call this
    // freely.
    if (!file_) return true;
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after every write succeeded.
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok && failed_.empty()) failed_ = names_.back();
    return ok;
  }
  // Renames every file; false (and nothing left) when one cannot be put in place.
  bool Commit(std::string* failedName) {
    // Closed first because Windows does not rename a file that is open this way.
    if (!Close()) return false;
    for (const std::string& name : names_) {
      std::error_code ec;
      fs::rename(name + ".tmp", name, ec);
      if (ec) {
        *failedName = name;
        Abandon();
        return false;
      }
      // Remembered so that a failure on a later volume can remove the ones already renamed, since
      // part of a set is of no use.
      done_.push_back(name);
    }
    // Forgetting the names is what makes the files permanent; otherwise the destructor would
    // delete them.
    names_.clear();
    done_.clear();
    return true;
  }
  void Abandon() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    // A name that was already renamed has no temporary file any more; that remove fails and
    // nothing depends on it.
    for (const std::string& name : names_) std::remove((name + ".tmp").c_str());
    for (const std::string& name : done_) std::remove(name.c_str());
    names_.clear();
    done_.clear();
  }
  const std::string& Failed() const { return failed_; }
  uint64_t Written() const { return written_; }

 private:
  std::FILE* file_ = nullptr;
  std::vector<std::string> names_, done_;
  std::string failed_;
  uint64_t written_ = 0;
};

int WriteError(const std::string& name) {
  std::fprintf(stderr, "Write error in the file %s. Probably the disk is full\n", name.c_str());
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "-?") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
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
    if (sw == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (sw == "-p") {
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
      options.groupSize = kOneGroup;
    } else if (sw == "-s-") {
      options.groupSize = 0;
    } else if (sw.compare(0, 2, "-s") == 0 && sw.size() > 2 && sw[2] >= '0' && sw[2] <= '9') {
      if (!ParseSize(sw.substr(2), &options.groupSize)) return Usage();
    } else if (sw.size() == 3 && sw.compare(0, 2, "-m") == 0 && sw[2] >= '0' && sw[2] <= '5') {
      options.level = sw[2] - '0';
    } else if (sw == "-mt") {
      std::string n;
      if (!value(&n)) return Usage();
      options.threads = std::atoi(n.c_str());
      if (options.threads < 1 || options.threads > 256) return Usage();
    } else if (sw == "-v") {
      std::string size;
      if (!value(&size) || !ParseSize(size, &options.volumeSize)) return Usage();
    } else if (sw == "-x") {
      std::string mask;
      if (!value(&mask)) return Usage();
      options.excludes.push_back({fs::path(mask).u16string(), mask.find_first_of("/\\") != std::string::npos});
    } else if (sw.compare(0, 3, "-x@") == 0 && sw.size() > 3) {
      std::vector<std::string> lines;
      if (!ReadLines(sw.substr(3), &lines)) {
        std::fprintf(stderr, "Cannot open %s\n", sw.c_str() + 3);
        return 6;
      }
      for (const std::string& mask : lines)
        options.excludes.push_back({fs::path(mask).u16string(), mask.find_first_of("/\\") != std::string::npos});
    } else if (sw == "-ts") {
      options.extendedTimes = true;
    } else if (sw == "-q" || sw == "-inul") {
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
  if (options.threads == 0) options.threads = int(std::max(1u, std::thread::hardware_concurrency()));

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

  Lister lister(options);
  for (const std::string& path : options.paths)
    if (!lister.AddArgument(path)) return 6;
  std::vector<Item>& items = lister.Items();
  uint64_t total = 0;
  for (const Item& item : items) total += item.size;

  const uint16_t mainFlags = options.groupSize != 0 ? MainSolid : 0;
  const bool showProgress = !options.quiet && IsTerminal();
  ProgressLine progress(total);
  uint64_t done = 0;
  OutputFiles files;
  std::vector<std::string> outputNames;

  std::unique_ptr<ArchiveWriter> archive;
  std::unique_ptr<VolumeWriter> volumes;
  std::string base = options.archive;
  size_t volumesWritten = 0;
  // Writes what the writers hold so far: the archive's bytes, or the volumes now complete.
  auto flush = [&](bool last) {
    if (archive) return files.Write(archive->TakeBytes());
    std::vector<ByteVector> closed = volumes->TakeClosedVolumes();
    if (last) {
      std::vector<ByteVector> all = volumes->Finish();
      for (size_t v = volumesWritten + closed.size(); v < all.size(); v++) closed.push_back(std::move(all[v]));
    }
    for (ByteVector& bytes : closed) {
      std::string name = VolumeWriter::VolumeName(base, int(volumesWritten++), true);
      // A self-extracting first volume keeps its .exe (NAME.part1.exe); the module then looks
      // for NAME.part2.zef and on.
      if (volumesWritten == 1 && !module.empty()) name = name.substr(0, name.size() - 4) + ".exe";
      outputNames.push_back(name);
      if (!files.Open(name) || !files.Write(bytes)) return false;
    }
    return true;
  };

  if (options.volumeSize > 0) {
    bool exe = base.size() > 4 && (base.compare(base.size() - 4, 4, ".exe") == 0 || base.compare(base.size() - 4, 4, ".EXE") == 0);
    if (base.size() > 4 && (exe || base.compare(base.size() - 4, 4, ".zef") == 0)) base.resize(base.size() - 4);
    VolumeSetLayout layout;
    layout.new_numbering = true;
    layout.volume_data_size = options.volumeSize;
    layout.main_flags = mainFlags | MainNewNumbering;
    volumes = std::make_unique<VolumeWriter>(layout);
    if (options.encryptHeaders) volumes->HeaderPassword(options.password);
    if (!module.empty()) volumes->Prefix(module);
    if (!comment.empty()) volumes->Comment(std::string(comment.begin(), comment.end()));
  } else {
    archive = std::make_unique<ArchiveWriter>();
    outputNames.push_back(options.archive);
    if (!files.Open(options.archive)) {
      std::fprintf(stderr, "Cannot create %s\n", options.archive.c_str());
      return 9;
    }
    if (!module.empty()) archive->Prefix(module);
    if (options.encryptHeaders) {
      archive->HeaderPassword(options.password);
      archive->VaryHeaderSalts(true);
      archive->Main(mainFlags | MainEncryptedHeaders | MainCryptVersion, 29);
    } else {
      archive->Main(mainFlags);
    }
    if (!comment.empty()) archive->Comment(std::string(comment.begin(), comment.end()));
  }

  // Volumes take each entry whole, so files are streamed only into a single archive.
  ParallelPacker packer(items, options, options.level == 0 ? 1 : options.threads, archive ? options.archive : "");
  for (size_t k = 0; k < items.size(); k++) {
    if (!packer.Wait(k)) {
      packer.Stop();
      if (showProgress) std::printf("\n");
      std::fprintf(stderr, "%s\n", packer.Error().c_str());
      return packer.ErrorCode();
    }
    if (archive)
      archive->File(items[k].recipe);
    else
      volumes->File(items[k].recipe);
    if (items[k].recipe.outside_size) {
      // The header is out; the data follows from the spill file or from the file itself.
      const Item& item = items[k];
      const bool stored = item.kind == OutsideKind::Stored;
      const fs::path from = stored ? item.source : fs::path(item.spill);
      std::ifstream in(from, std::ios::binary);
      OutsideData data(item.recipe);
      ByteVector piece(size_t(1) << 20), bytes;
      uint64_t left = *item.recipe.outside_size;
      bool ok = bool(in) && flush(false);
      while (ok && left > 0) {
        const size_t n = size_t(std::min<uint64_t>(left, piece.size()));
        ok = bool(in.read(reinterpret_cast<char*>(piece.data()), std::streamsize(n)));
        bytes.clear();
        if (ok) data.Add(piece.data(), n, &bytes);
        left -= n;
        if (left == 0) data.Finish(&bytes);
        archive->Raw(bytes);
        ok = ok && flush(false);
      }
      in.close();
      if (!stored) std::remove(item.spill.c_str());
      if (!ok) {
        packer.Stop();
        if (!files.Failed().empty()) return WriteError(files.Failed());
        std::fprintf(stderr, "Cannot read %s\n", Narrow(from.u16string()).c_str());
        return 6;
      }
    }
    if (!options.quiet && !showProgress) {
      const EntryRecipe& s = items[k].recipe;
      std::printf("Adding %s\n", s.name_form == NameForm::Narrow ? s.name.c_str() : Narrow(s.wide_name).c_str());
    }
    packer.Written(k);
    if (!flush(false)) {
      packer.Stop();
      return WriteError(files.Failed());
    }
    done += items[k].size;
    if (showProgress) progress.Update(done);
  }
  packer.Stop();
  if (archive) archive->End();
  if (!flush(true)) return WriteError(files.Failed());
  if (showProgress) progress.Finish(done);

  std::string failed;
  if (!files.Close()) return WriteError(files.Failed());
  if (!files.Commit(&failed)) {
    std::fprintf(stderr, "Cannot create %s\n", failed.c_str());
    return 9;
  }
  if (!options.quiet) {
    if (archive)
      std::printf("Done: %s, %llu bytes\n", options.archive.c_str(), static_cast<unsigned long long>(files.Written()));
    else
      std::printf("Done: %zu volumes, %llu bytes\n", outputNames.size(),
                  static_cast<unsigned long long>(files.Written()));
  }
  return 0;
}
