// Codec throughput and compression ratio, ours next to zlib, libdeflate, zstd and xz on the same data:
// the corpus named by ZEF_CORPUS (a file or a folder, read in sorted path order) or, without
// it, a mixed corpus built in memory. Our data is packed as one solid sequence of files, the
// peers compress the concatenation. After the table a summary prints ours / peer ratios, from
// the best rate of each, and the median ratio of runs in which ours and zlib inflate take
// turns (steadier on a busy machine).
#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef ZEF_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef ZEF_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef ZEF_HAVE_LZMA
#include <lzma.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/method_choice.h"
#include "unpack/lz_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the plain data twice: files one by one for our packer, which takes them in sequence, and
// joined, the same bytes in the same order, for the peers. Rates and percentages are worked out
// from joined.size(), so both must be filled from the same list.
struct Corpus {
  std::vector<Bytes> files;
  Bytes joined;
  std::string source;
};

// Builds the fallback corpus from one generator with a fixed seed, so each run gets the same
// bytes. The parts draw from that generator in turn: adding or removing a draw in one part changes
// the data of the parts after it, and packed sizes no longer compare with earlier runs.
void AddMixed(Corpus& c) {
  std::mt19937 rng(7);
  static const char* kWords[] = {"the ",   "window ", "filter ", "table ", "block ", "of ",    "and ",  "data\n",
                                 "match ", "symbol ", "length ", "code ", "in ",    "file ",  "model ", "is "};
  // Adds whole words until there are at least n bytes, then cuts to n, so the last word may be
  // split: for n = 5, "the " and "window " give 11 bytes, cut to "the w".
  auto text = [&](size_t n) {
    Bytes b;
    while (b.size() < n) {
      const char* w = kWords[rng() % 16];
      while (*w) b.push_back(uint8_t(*w++));
    }
    b.resize(n);
    return b;
  };
  for (int i = 0; i < 8; i++) c.files.push_back(text(200000 + i * 10000));
  // Code-like: opcodes with relative calls.
  Bytes code;
  while (code.size() < 1500000) {
    uint32_t r = rng();
    // About one draw in six adds a 5-byte call and the others a single byte, so roughly half of
    // the bytes belong to calls.
    if (r % 6 == 0) {
      code.push_back(0xE8);
      // The displacement is the target minus the offset of the displacement's own first byte, as
      // code.size() already counts the 0xE8. With 0xE8 at offset 100 and target 0x40000 it is
      // 0x40000 - 101 = 0x3FF9B, stored as 9B FF 03 00. So one target appears as different bytes
      // at different offsets. Beyond the target the subtraction wraps to a negative two's
      // complement value.
      uint32_t t = uint32_t(0x40000 + (rng() % 512) * 32) - uint32_t(code.size());
      for (int k = 0; k < 4; k++) code.push_back(uint8_t(t >> (8 * k)));
    } else {
      static const uint8_t kOps[] = {0x8B, 0x89, 0x48, 0x83, 0xC3, 0x55, 0x5D, 0x0F, 0x85, 0x74, 0x00, 0xFF};
      code.push_back(kOps[r % 12]);
    }
  }
  c.files.push_back(code);
  // Smooth 24-bit image with a bitmap header.
  const uint32_t w = 640, h = 480, line = w * 3;
  // 54 bytes of headers (14 for the file, 40 for the image), then the rows. A row is 1920 bytes,
  // already a multiple of four, so it needs no padding.
  Bytes bmp(54 + line * h);
  bmp[0] = 'B';
  bmp[1] = 'M';
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) bmp[at + k] = uint8_t(v >> (8 * k));
  };
  // Little-endian header fields: where the pixels start, the image header's size, width and
  // height, and below them one plane and 24 bits per pixel. Fields not set here stay zero.
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  bmp[26] = 1;
  bmp[28] = 24;
  // Each colour channel is a gradient of its own slope plus noise of 0 to 4, cut to a byte. At x =
  // 100, y = 40 channel 0 gives (100 + 120) / 4 = 55, so 55 to 59, and channel 2 gives (300 + 40)
  // / 4 = 85, so 85 to 89.
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++)
      for (int k = 0; k < 3; k++)
        bmp[54 + y * line + x * 3 + k] = uint8_t((x * (k + 1) + y * (3 - k)) / 4 + rng() % 5);
  c.files.push_back(bmp);
  // Random (incompressible) data.
  Bytes noise(500000);
  for (auto& b : noise) b = uint8_t(rng());
  c.files.push_back(noise);
  c.source = "built-in mixed corpus";
}

// Declared ahead because the summary object it writes to is defined further down. It is called
// while GetCorpus's static is being initialized, so it must work from its argument and not call
// GetCorpus, which would re-enter that initialization.
void NoteCorpus(const Corpus& c);

// Loads or builds the corpus on the first call and returns the same object afterwards, so
// references into it stay valid while benchmarks run. The benchmarks fetch it before they start a
// clock, since the first call may read many files.
const Corpus& GetCorpus() {
  static Corpus c = [] {
    Corpus c;
    const char* env = std::getenv("ZEF_CORPUS");
    if (env && *env) {
      namespace fs = std::filesystem;
      std::vector<fs::path> paths;
      if (fs::is_directory(env)) {
        for (const auto& e : fs::recursive_directory_iterator(env))
          if (e.is_regular_file()) paths.push_back(e.path());
      } else if (fs::is_regular_file(env)) {
        paths.push_back(env);
      }
      // Directory iteration has no fixed order, and order matters to a solid sequence, where a
      // file's packed size can depend on the files before it. Sorting keeps sizes comparable
      // between runs.
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        c.files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      c.source = env;
    }
    // There are no files when the variable is unset or empty, the path is neither a folder nor a
    // regular file, or the folder holds no regular file. AddMixed then also replaces source, so
    // the summary names the built-in corpus and not the path.
    if (c.files.empty()) AddMixed(c);
    for (const Bytes& f : c.files) c.joined.insert(c.joined.end(), f.begin(), f.end());
    NoteCorpus(c);
    return c;
  }();
  return c;
}

// Best rate (bytes of plain data per second) and packed size of each contender.
struct Summary {
  std::map<std::string, double> rate;
  std::map<std::string, double> packed;
  std::map<std::string, std::pair<double, size_t>> paired;  // median ratio, turns
  std::string source;
  size_t files = 0;
  double plain = 0;
  ~Summary() {
    // plain stays 0 until GetCorpus has run, so a run that selects no codec benchmark prints
    // nothing here.
    if (plain <= 0) return;
    printf("\ncorpus: %s, %zu files, %.1f MiB\n", source.c_str(), files, plain / 1048576.0);
    printf("%-34s %10s %8s\n", "packed size", "bytes", "of plain");
    for (const auto& p : packed) printf("%-34s %10.0f %7.2f%%\n", p.first.c_str(), p.second, 100.0 * p.second / plain);
    printf("\n%-34s %10s\n", "speed (MB/s of plain data)", "MB/s");
    for (const auto& r : rate) printf("%-34s %10.1f\n", r.first.c_str(), r.second / 1e6);
    struct Pair {
      const char* ours;
      const char* peer;
      bool size;
      const char* what;
    } pairs[] = {
        {"decode/lz", "decode/zlib", false, "LZ decoding vs zlib inflate (speed)"},
        {"decode/lz-nofilter", "decode/zlib", false, "LZ decoding, no filters, vs zlib inflate (speed)"},
        {"decode/lz", "decode/libdeflate", false, "LZ decoding vs libdeflate (speed)"},
        {"decode/lz-nofilter", "decode/libdeflate", false, "LZ decoding, no filters, vs libdeflate (speed)"},
        {"decode/lz", "decode/zstd", false, "LZ decoding vs zstd decompression (speed)"},
        {"decode/ppm", "decode/zlib", false, "PPM decoding vs zlib inflate (speed)"},
        {"decode/ppm", "decode/xz", false, "PPM decoding vs xz -d (speed)"},
        {"encode/lz", "encode/zlib-9", false, "LZ compression vs gzip -9 (speed)"},
        {"encode/lz", "encode/zstd-19", false, "LZ compression vs zstd -19 (speed)"},
        {"encode/lz", "encode/xz-6", false, "LZ compression vs xz -6 (speed)"},
        {"encode/ppm", "encode/xz-6", false, "PPM compression vs xz -6 (speed)"},
        {"encode/auto", "encode/xz-6", false, "automatic choice vs xz -6 (speed)"},
        {"lz", "zlib-9", true, "LZ packed size vs gzip -9"},
        {"lz-nofilter", "zlib-9", true, "LZ without filters packed size vs gzip -9"},
        {"lz", "zstd-19", true, "LZ packed size vs zstd -19"},
        {"lz", "xz-6", true, "LZ packed size vs xz -6"},
        {"ppm", "zlib-9", true, "PPM packed size vs gzip -9"},
        {"ppm", "zstd-19", true, "PPM packed size vs zstd -19"},
        {"ppm", "xz-6", true, "PPM packed size vs xz -6"},
        {"auto", "zlib-9", true, "automatic choice packed size vs gzip -9"},
        {"auto", "zstd-19", true, "automatic choice packed size vs zstd -19"},
        {"auto", "xz-6", true, "automatic choice packed size vs xz -6"},
    };
    printf("\n%-52s %s\n", "ratio ours / peer (speed: above 1 is faster; size: below 1 is smaller)", "");
    for (const Pair& p : pairs) {
      auto& m = p.size ? packed : rate;
      auto a = m.find(p.ours), b = m.find(p.peer);
      // A contender that was filtered out or not built in has no entry, and its rows are left out.
      // The names in the table must match the keys given to Record and summary.packed exactly; a
      // misspelt one drops its row without a message. Packed sizes of 300 and 400 bytes print
      // 0.750.
      if (a == m.end() || b == m.end() || b->second <= 0) continue;
      printf("%-52s %.3f\n", p.what, a->second / b->second);
    }
    if (!paired.empty()) {
      printf("\n%-52s\n", "taking turns with a peer on the same data (median speed ratio)");
      for (const auto& r : paired) printf("%-52s %.3f (%zu turns)\n", r.first.c_str(), r.second.first, r.second.second);
    }
    fflush(stdout);
  }
};
// Constructed before main and destroyed after it. The corpus is created later, during a benchmark,
// and is therefore destroyed first, so NoteCorpus has to copy the source text and the sizes; a
// reference to the corpus would dangle when the summary prints.
Summary summary;

void NoteCorpus(const Corpus& c) {
  summary.source = c.source;
  summary.files = c.files.size();
  summary.plain = double(c.joined.size());
}

// Keeps the highest rate seen under a name, over the iterations and over repeated calls of a
// benchmark; a new name starts at 0. 50,000,000 bytes in 0.25 s count as 200 MB/s. A measured time
// of zero is dropped, as dividing by it would make an infinite best.
void Record(const char* name, double seconds, double bytes) {
  if (seconds <= 0) return;
  double& best = summary.rate[name];
  best = std::max(best, bytes / seconds);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// files[i] and stored[i] belong to the corpus file of the same index. total adds up both kinds, so
// the size ratios count stored files at their full length.
struct Packed {
  std::vector<Bytes> files;
  std::vector<bool> stored;  // kept as they are (the stored method); the decoder skips them
  size_t total = 0;
};

// The coding variants: LZ (with the content's filters), LZ without filters, PPM only, and
// the automatic choice per file. Each stores the files that look incompressible, as the
// packer does (decoding them is the stored method's copy).
enum Variant { kLz, kLzPlain, kPpm, kAuto };

// Indexed by the enum's value, so the names must stay in the order of Variant. They also form the
// summary's keys: "encode/" plus "lz" is what its table of pairs looks up.
const char* VariantName(Variant v) {
  static const char* kNames[] = {"lz", "lz-nofilter", "ppm", "auto"};
  return kNames[v];
}

// Packs the files in order with one FilePacker. The clock starts once the corpus and the packer
// exist, and covers the incompressibility test and the copying of stored files as well as the
// packing.
Packed PackCorpus(Variant variant, double* seconds) {
  const Corpus& c = GetCorpus();
  PackOptions o;
  // Both LZ variants use LzOnly and differ just in the filters option, which PPM and the automatic
  // choice leave on.
  o.method = variant == kPpm ? MethodPolicy::PpmOnly : variant == kAuto ? MethodPolicy::Automatic : MethodPolicy::LzOnly;
  o.filters = variant != kLzPlain;
  FilePacker packer(o);
  Packed p;
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (size_t i = 0; i < c.files.size(); i++) {
    const bool store = LooksIncompressible(c.files[i].data(), c.files[i].size());
    p.stored.push_back(store);
    // The second argument is false for the first file that is really packed and true after it;
    // stored files do not count. For stored, packed, packed the two calls get false, then true.
    // CorpusDecoder::Pass derives its flag the same way, and the two must stay in step.
    p.files.push_back(store ? c.files[i] : packer.Pack(c.files[i], !first));
    if (!store) first = false;
    p.total += p.files.back().size();
  }
  *seconds = Seconds(start);
  return p;
}

// Packs each variant once for the decoding benchmarks and drops the time. A std::map does not move
// its elements, so the reference a CorpusDecoder keeps stays valid when other variants are added.
const Packed& PackedWith(Variant variant) {
  static std::map<int, Packed> cache;
  auto it = cache.find(int(variant));
  if (it == cache.end()) {
    double s = 0;
    it = cache.emplace(int(variant), PackCorpus(variant, &s)).first;
  }
  return it->second;
}

// Packs afresh instead of using PackedWith's cache, because the packing is what is measured.
// PackCorpus takes its own time, so freeing the result is not counted.
void BM_Encode(benchmark::State& state, Variant method) {
  const Corpus& c = GetCorpus();
  for (auto _ : state) {
    double s = 0;
    Packed p = PackCorpus(method, &s);
    state.SetIterationTime(s);
    Record((std::string("encode/") + VariantName(method)).c_str(), s, double(c.joined.size()));
    summary.packed[VariantName(method)] = double(p.total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.joined.size()));
}
BENCHMARK_CAPTURE(BM_Encode, lz, kLz)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, lz_nofilter, kLzPlain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ppm, kPpm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, automatic, kAuto)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One decoder over the packed corpus: a pass decodes every file in turn (the stored ones by
// the stored method) into one target, as the extraction does.
struct CorpusDecoder {
  const Corpus& c;
  const Packed& p;
  PackedDataStream stream;
  // Must stay below stream: members are initialized in order of declaration, and the stream has to
  // exist when its address is handed over.
  LzDecoder decoder{&stream};
  Bytes target;

  explicit CorpusDecoder(Variant method) : c(GetCorpus()), p(PackedWith(method)) {
    decoder.SetWindow(nullptr);
    size_t biggest = 0;
    for (const Bytes& f : c.files) biggest = std::max(biggest, f.size());
    // One byte more than the largest file needs. A correct decode thus leaves at least one byte of
    // room, and a completely filled target never passes for the right size.
    target.resize(biggest + 1);
  }
  // False when a file decodes to another size or, if checked, to other bytes.
  bool Pass(bool check, const char* name) {
    bool ok = true;
    // Starts over in each pass, so the first packed file gets false again and one decoder object
    // can run the whole sequence repeatedly.
    bool first = true;
    for (size_t i = 0; i < p.files.size(); i++) {
      // Source and target are set anew for each file, so each is written from the start of target,
      // over the one before. Its bytes have to be compared before the next round.
      stream.SetMemorySource(p.files[i].data(), p.files[i].size());
      stream.SetMemoryTarget(target.data(), uint32_t(target.size()));
      if (p.stored[i]) {
        stream.CopyStored(int64_t(c.files[i].size()));
      } else {
        decoder.SetDestinationSize(c.files[i].size());
        decoder.DecodeFile(29, !first);
        first = false;
      }
      // Bytes written are the target's size less the room left: 1001 - 401 = 600 for a 600-byte
      // file in a 1001-byte target. Timed passes check just this, as comparing contents would be
      // counted as decoding time.
      bool good = target.size() - stream.memoryTargetRoom == c.files[i].size();
      if (good && check) good = std::equal(c.files[i].begin(), c.files[i].end(), target.begin());
      if (!good && check) fprintf(stderr, "%s: file %zu does not decode to its bytes\n", name, i);
      ok = ok && good;
    }
    return ok;
  }
};

void BM_Decode(benchmark::State& state, Variant method) {
  const Corpus& c = GetCorpus();
  // Packs the corpus for this variant if no earlier benchmark has, before any clock starts.
  CorpusDecoder d(method);
  // One checked pass first: every file must decode to its exact bytes.
  if (!d.Pass(true, VariantName(method))) {
    state.SkipWithError("decoded data differs");
    // After SkipWithError a loop over state runs no iterations.
    for (auto _ : state) {
    }
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Pass stands on the left so that it runs even after a failure; with ok first, && would skip
    // the decoding and a near-zero time would be recorded as a huge rate.
    ok = d.Pass(false, VariantName(method)) && ok;
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record((std::string("decode/") + VariantName(method)).c_str(), s, double(c.joined.size()));
  }
  if (!ok) state.SkipWithError("decoded size differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.joined.size()));
}
BENCHMARK_CAPTURE(BM_Decode, lz, kLz)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Decode, lz_nofilter, kLzPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Decode, ppm, kPpm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, automatic, kAuto)->UseManualTime()->Unit(benchmark::kMillisecond);

// zlib's packed form of the whole corpus, made once on the first call and shared by the zlib and
// libdeflate decoders. Call it once before timing, or the compression is measured too.
const Bytes& ZlibPacked() {
  static Bytes packed = [] {
    const Bytes& in = GetCorpus().joined;
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), uLong(in.size()), 9);
    out.resize(n);
    return out;
  }();
  return packed;
}

// Compresses again rather than calling ZlibPacked, whose single run is not timed. The time
// includes allocating the output buffer.
void BM_ZlibDeflate9(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), uLong(in.size()), 9);
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("encode/zlib-9", s, double(in.size()));
    summary.packed["zlib-9"] = double(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_ZlibDeflate9)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  const Bytes& packed = ZlibPacked();
  Bytes out(in.size());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // In and out: the room on entry, the number of bytes written on return. So it is set again in
    // each iteration.
    uLongf n = uLongf(out.size());
    uncompress(out.data(), &n, packed.data(), uLong(packed.size()));
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("decode/zlib", s, double(in.size()));
    if (n != in.size()) state.SkipWithError("inflate size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_ZlibInflate)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The peers' decoders over their packed corpus; true when the whole corpus came out.
bool ZlibInflatePass(Bytes& out) {
  const Bytes& packed = ZlibPacked();
  uLongf n = uLongf(out.size());
  uncompress(out.data(), &n, packed.data(), uLong(packed.size()));
  return n == GetCorpus().joined.size();
}

#ifdef ZEF_HAVE_LIBDEFLATE
// libdeflate decodes zlib's own output (the same zlib-format stream), one call for the whole.
bool LibdeflatePass(Bytes& out) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const Bytes& packed = ZlibPacked();
  size_t n = 0;
  // Because n is passed, libdeflate also reports success when the output is shorter than the
  // buffer, so the comparison of n is what catches a short result.
  return libdeflate_zlib_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &n) ==
             LIBDEFLATE_SUCCESS &&
         n == GetCorpus().joined.size();
}

void BM_LibdeflateDecompress(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  ZlibPacked();  // packed before the timing
  Bytes out(in.size());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = LibdeflatePass(out);
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("decode/libdeflate", s, double(in.size()));
    if (!ok) state.SkipWithError("libdeflate size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_LibdeflateDecompress)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif

// Ours and a peer taking turns on the same corpus, so that both meet the same load of a
// shared machine; the median of the per-turn speed ratios is printed with the summary.
void BM_Paired(benchmark::State& state, Variant method, const char* peerName, bool (*peer)(Bytes&)) {
  const Corpus& c = GetCorpus();
  Bytes out(c.joined.size());
  CorpusDecoder d(method);
  if (!d.Pass(true, VariantName(method))) {
    state.SkipWithError("decoded data differs");
    for (auto _ : state) {
    }
    return;
  }
  // The peer's first pass builds its packed corpus: not a turn.
  bool ok = peer(out);
  // Its size also decides who goes first: ours when even, the peer when odd. Turns 0, 1 and 2
  // start with ours, the peer and ours.
  std::vector<double> ratios;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    for (int k = 0; k < 2; k++) {
      // Alternate which runs first, so that neither always finds the caches warm.
      if ((k == 0) == (ratios.size() % 2 == 0)) {
        const auto start = std::chrono::steady_clock::now();
        ok = d.Pass(false, VariantName(method)) && ok;
        ours = Seconds(start);
      } else {
        const auto start = std::chrono::steady_clock::now();
        ok = peer(out) && ok;
        theirs = Seconds(start);
      }
    }
    // The library is told our time alone, so the reported speed and the minimum time refer to our
    // decoder; the benchmark takes longer on the clock by the peer's share.
    state.SetIterationTime(ours);
    // Both decode the same data, so the speed ratio is the inverse of the times: 20 ms for ours
    // and 30 ms for the peer give 1.5.
    if (ours > 0) ratios.push_back(theirs / ours);
  }
  if (!ok) state.SkipWithError("decoded size differs");
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    // The middle element, or the upper of the two middle ones for an even count: index 2 of four.
    const double median = ratios[ratios.size() / 2];
    state.counters[std::string("vs_") + peerName] = median;
    // Assigned, not merged: when the library calls the benchmark several times, the last call's
    // median and number of turns remain.
    summary.paired[std::string("decode/") + VariantName(method) + " vs " + peerName] = {median, ratios.size()};
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.joined.size()));
}
void BM_PairedVsZlib(benchmark::State& state, Variant method) { BM_Paired(state, method, "zlib", ZlibInflatePass); }
BENCHMARK_CAPTURE(BM_PairedVsZlib, lz, kLz)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PairedVsZlib, lz_nofilter, kLzPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
#ifdef ZEF_HAVE_LIBDEFLATE
void BM_PairedVsLibdeflate(benchmark::State& state, Variant method) {
  BM_Paired(state, method, "libdeflate", LibdeflatePass);
}
BENCHMARK_CAPTURE(BM_PairedVsLibdeflate, lz, kLz)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PairedVsLibdeflate, lz_nofilter, kLzPlain)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
#endif

#ifdef ZEF_HAVE_ZSTD
// Compresses once and keeps both the result and the time it took. Whichever benchmark asks first
// does the work, and later callers get the same stored time through seconds.
const Bytes& ZstdPacked(double* seconds = nullptr) {
  static double encodeSeconds = 0;
  static Bytes packed = [] {
    const Bytes& in = GetCorpus().joined;
    Bytes out(ZSTD_compressBound(in.size()));
    const auto start = std::chrono::steady_clock::now();
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19);
    encodeSeconds = Seconds(start);
    // On an error n is a code and not a size; the result is left empty, and the size check in
    // BM_ZstdDecompress then reports the failure.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }();
  if (seconds) *seconds = encodeSeconds;
  return packed;
}

void BM_Zstd19(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  for (auto _ : state) {
    double s = 0;
    // The time comes from the one real compression, which may have happened before this loop, so
    // it must not be replaced by a clock around this call.
    const Bytes& p = ZstdPacked(&s);
    state.SetIterationTime(s);
    Record("encode/zstd-19", s, double(in.size()));
    summary.packed["zstd-19"] = double(p.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Zstd19)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ZstdDecompress(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  const Bytes& packed = ZstdPacked();
  Bytes out(in.size());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("decode/zstd", s, double(in.size()));
    // Also catches errors: zstd returns them as very large size_t values, which differ from the
    // corpus size.
    if (n != in.size()) state.SkipWithError("zstd size differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_ZstdDecompress)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif

#ifdef ZEF_HAVE_LZMA
// xz -6: liblzma's preset 6, single-threaded, .xz container.
void BM_Xz6(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  Bytes packed(lzma_stream_buffer_bound(in.size()));
  size_t packedSize = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The encoder appends at this position and moves it forward, so it must return to 0 before
    // each run.
    packedSize = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), packed.data(), &packedSize,
                                packed.size()) != LZMA_OK) {
      state.SkipWithError("lzma encode failed");
      break;
    }
    state.SetIterationTime(Seconds(start));
    Record("encode/xz-6", Seconds(start), double(in.size()));
    summary.packed["xz-6"] = double(packedSize);
    Bytes out(in.size());
    uint64_t memlimit = UINT64_MAX;
    size_t inPos = 0, outPos = 0;
    // The clock restarts for the decoding, which is recorded for the summary but is not part of
    // the time reported to the library. If decoding fails or comes out short, "decode/xz" gets no
    // entry and its rows are left out.
    start = std::chrono::steady_clock::now();
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &inPos, packedSize, out.data(), &outPos,
                                  out.size()) == LZMA_OK &&
        outPos == in.size())
      Record("decode/xz", Seconds(start), double(in.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
#else
// xz through its command-line tool (liblzma is not linked), single-threaded.
void BM_Xz6(benchmark::State& state) {
  const Bytes& in = GetCorpus().joined;
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("zef_codec_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "corpus", packed = dir / "corpus.xz";
  {
    // The inner block closes the stream, and so flushes it, before xz reads the file.
    std::ofstream out(plain, std::ios::binary);
    out.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The measured time includes starting the shell and xz, and reading and writing the files. The
    // quotes keep a temporary path with spaces in one piece.
    const std::string enc = "xz -6 -T1 -k -c '" + plain.string() + "' > '" + packed.string() + "'";
    if (std::system(enc.c_str()) != 0) {
      state.SkipWithError("xz not available");
      break;
    }
    double s = Seconds(start);
    state.SetIterationTime(s);
    Record("encode/xz-6", s, double(in.size()));
    summary.packed["xz-6"] = double(fs::file_size(packed));
    start = std::chrono::steady_clock::now();
    const std::string dec = "xz -d -T1 -c '" + packed.string() + "' > /dev/null";
    if (std::system(dec.c_str()) == 0) Record("decode/xz", Seconds(start), double(in.size()));
  }
  // Also reached after the break above, so the folder goes away when xz cannot be run.
  fs::remove_all(dir);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
#endif
BENCHMARK(BM_Xz6)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
