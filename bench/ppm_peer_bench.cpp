// PPM coder against Debian's PPMd library (python3-ppmd ships it as a shared object with the
// variant H coder's C functions exported): both encode and decode the same text at the same
// order and memory, taking turns, and the median speed ratio of each pair of turns is
// reported with both packed sizes. The peer's range coder differs from ours, so its sizes are
// close to ours but not equal. Our encoder's output is printed as a CRC-32 so that a change to
// the model or the coder that alters the bytes shows up here too.
//
//   zef_ppm_bench [--corpus DIR] [--class NAME]... [--order N]... [--memory MB] [--turns N]
//                 [--limit BYTES] [--peer PATH]
//
// A class is a folder of the corpus; its files are joined in sorted path order. Defaults: the
// corpus in ZEF_CORPUS or build/corpus, the classes text_doc, text_man, text_misc, text_src,
// orders 6 and 8, 40 MB, 5 turns.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "crypt/crc32.h"
#include "pack/ppm_encoder.h"
#include "unpack/format/ppm_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The peer's entry points, by the signatures its Python binding declares. Its records are
// opaque here: buffers of the sizes the binding reports (with room to spare).
struct Peer {
  using WriteFn = void (*)(char*, int, void*);
  using ReadFn = int (*)(char*, int, void*);
  void (*stateInit)(void* model, unsigned maxOrder, unsigned memSize) = nullptr;
  void (*stateClose)(void* model) = nullptr;
  void (*compressInit)(void* rc, void* writer, WriteFn write, void* user) = nullptr;
  int (*decompressInit)(void* rc, void* reader, ReadFn read, void* user) = nullptr;
  void (*encodeSymbol)(void* model, void* rc, int symbol) = nullptr;
  int (*decodeSymbol)(void* model, void* rc) = nullptr;
  void (*flush)(void* rc) = nullptr;

  // The shared object is a Python extension: the interpreter's library must be loaded first
  // for its symbols, though nothing called here runs Python code.
  bool Load(const std::string& path, std::string& error) {
    static const char* kPython[] = {"libpython3.so", "libpython3.13.so.1.0", "libpython3.12.so.1.0",
                                    "libpython3.11.so.1.0"};
    for (const char* lib : kPython)
      if (dlopen(lib, RTLD_NOW | RTLD_GLOBAL) != nullptr) break;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      error = dlerror();
      return false;
    }
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      if (fn == nullptr) {
        error = std::string("missing ") + name;
        ok = false;
      }
    };
    get(stateInit, "ppmd_state_init");
    get(stateClose, "ppmd_state_close");
    get(compressInit, "ppmd_compress_init");
    get(decompressInit, "ppmd_decompress_init");
    get(encodeSymbol, "Ppmd7_EncodeSymbol");
    get(decodeSymbol, "Ppmd7_DecodeSymbol");
    get(flush, "Ppmd7z_RangeEnc_FlushData");
    return ok;
  }
};

struct alignas(16) Opaque {
  unsigned char bytes[1 << 16];
};

struct PeerSink {
  Bytes* out;
  static void Write(char* data, int n, void* user) {
    Bytes* out = static_cast<PeerSink*>(user)->out;
    out->insert(out->end(), data, data + n);
  }
};

struct PeerSource {
  const Bytes* in;
  size_t at;
  static int Read(char* data, int n, void* user) {
    PeerSource* s = static_cast<PeerSource*>(user);
    size_t k = std::min<size_t>(size_t(n), s->in->size() - s->at);
    std::memcpy(data, s->in->data() + s->at, k);
    s->at += k;
    return int(k);
  }
};

Bytes PeerEncode(const Peer& peer, const Bytes& data, int order, int mb) {
  auto model = std::make_unique<Opaque>(), rc = std::make_unique<Opaque>(), io = std::make_unique<Opaque>();
  Bytes out;
  out.reserve(data.size() / 2);
  PeerSink sink{&out};
  peer.stateInit(model.get(), unsigned(order), unsigned(mb) << 20);
  peer.compressInit(rc.get(), io.get(), &PeerSink::Write, &sink);
  for (uint8_t b : data) peer.encodeSymbol(model.get(), rc.get(), b);
  peer.flush(rc.get());
  peer.stateClose(model.get());
  return out;
}

Bytes PeerDecode(const Peer& peer, const Bytes& packed, size_t n, int order, int mb) {
  auto model = std::make_unique<Opaque>(), rc = std::make_unique<Opaque>(), io = std::make_unique<Opaque>();
  Bytes out(n);
  PeerSource source{&packed, 0};
  peer.stateInit(model.get(), unsigned(order), unsigned(mb) << 20);
  peer.decompressInit(rc.get(), io.get(), &PeerSource::Read, &source);
  for (size_t i = 0; i < n; i++) out[i] = uint8_t(peer.decodeSymbol(model.get(), rc.get()));
  peer.stateClose(model.get());
  return out;
}

Bytes OurEncode(const Bytes& data, int order, int mb) {
  PpmEncoder enc;
  Bytes out;
  out.reserve(data.size() / 2);
  enc.StartNewModel(out, order, mb);
  enc.Encode(data.data(), data.size());
  enc.EndBlock();
  return out;
}

class BytesInput : public PpmInput {
 public:
  explicit BytesInput(const Bytes& b) : bytes(b) {}
  int GetInputByte() override { return at < bytes.size() ? bytes[at++] : 0; }

 private:
  const Bytes& bytes;
  size_t at = 0;
};

Bytes OurDecode(const Bytes& packed, size_t n) {
  PpmModel model;
  BytesInput in(packed);
  int escape = 2;
  Bytes out(n);
  if (!model.StartPpmBlock(in, escape)) return {};
  for (size_t i = 0; i < n; i++) {
    int b = model.DecodePpmByte();
    if (b < 0) return {};
    out[i] = uint8_t(b);
  }
  return out;
}

uint32_t Crc(const Bytes& b) {
  BuildCrc32Table();
  return ~UpdateCrc32(0xFFFFFFFFu, b.data(), uint32_t(b.size()));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <typename F>
double Time(F&& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Bytes ReadClass(const std::filesystem::path& dir, size_t limit) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  Bytes joined;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    joined.insert(joined.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (limit && joined.size() >= limit) break;
  }
  if (limit && joined.size() > limit) joined.resize(limit);
  return joined;
}

int Usage() {
  fprintf(stderr,
          "usage: zef_ppm_bench [--corpus DIR] [--class NAME]... [--order N]... [--memory MB]\n"
          "                     [--turns N] [--limit BYTES] [--peer PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("ZEF_CORPUS");
  std::string corpus = env && *env ? env : "build/corpus";
  std::string peerPath = "/usr/lib/python3/dist-packages/_ppmd.abi3.so";
  std::vector<std::string> classes;
  std::vector<int> orders;
  int mb = 40, turns = 5;
  size_t limit = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--corpus")
      corpus = v;
    else if (a == "--class")
      classes.push_back(v);
    else if (a == "--order")
      orders.push_back(std::atoi(v));
    else if (a == "--memory")
      mb = std::atoi(v);
    else if (a == "--turns")
      turns = std::max(1, std::atoi(v));
    else if (a == "--limit")
      limit = size_t(std::atoll(v));
    else if (a == "--peer")
      peerPath = v;
    else
      return Usage();
  }
  if (classes.empty()) classes = {"text_doc", "text_man", "text_misc", "text_src"};
  if (orders.empty()) orders = {6, 8};
  for (int o : orders)
    if (!PpmEncoder::OrderIsCodable(o) || o > 64) return Usage();
  if (mb < 1 || mb > 256) return Usage();

  Peer peer;
  std::string error;
  if (!peer.Load(peerPath, error)) {
    fprintf(stderr, "peer %s: %s (python3-ppmd)\n", peerPath.c_str(), error.c_str());
    return 1;
  }

  printf("PPM ours vs the peer's variant H coder, %d MB, median of %d turns\n", mb, turns);
  printf("%-10s %5s %9s %9s %9s %10s %8s %8s %8s %8s %7s %7s\n", "class", "order", "plain", "ours",
         "peer", "ours crc", "enc MB/s", "peer", "dec MB/s", "peer", "enc x", "dec x");
  std::vector<double> allEnc, allDec;
  int failures = 0;
  for (const std::string& name : classes) {
    Bytes data = ReadClass(std::filesystem::path(corpus) / name, limit);
    if (data.empty()) {
      fprintf(stderr, "%s: no data under %s\n", name.c_str(), corpus.c_str());
      return 1;
    }
    for (int order : orders) {
      Bytes ours = OurEncode(data, order, mb), theirs = PeerEncode(peer, data, order, mb);
      if (OurDecode(ours, data.size()) != data || PeerDecode(peer, theirs, data.size(), order, mb) != data) {
        fprintf(stderr, "%s order %d: round trip failed\n", name.c_str(), order);
        failures++;
        continue;
      }
      std::vector<double> encRatio, decRatio, oe, pe, od, pd;
      for (int t = 0; t < turns; t++) {
        // Who goes first alternates, so that a neighbour's load falls on both alike.
        double a, b, c, d;
        if (t % 2 == 0) {
          a = Time([&] { OurEncode(data, order, mb); });
          b = Time([&] { PeerEncode(peer, data, order, mb); });
          c = Time([&] { OurDecode(ours, data.size()); });
          d = Time([&] { PeerDecode(peer, theirs, data.size(), order, mb); });
        } else {
          b = Time([&] { PeerEncode(peer, data, order, mb); });
          a = Time([&] { OurEncode(data, order, mb); });
          d = Time([&] { PeerDecode(peer, theirs, data.size(), order, mb); });
          c = Time([&] { OurDecode(ours, data.size()); });
        }
        oe.push_back(a);
        pe.push_back(b);
        od.push_back(c);
        pd.push_back(d);
        encRatio.push_back(b / a);
        decRatio.push_back(d / c);
      }
      double n = double(data.size()) / 1e6;
      double er = Median(encRatio), dr = Median(decRatio);
      allEnc.push_back(er);
      allDec.push_back(dr);
      printf("%-10s %5d %9zu %9zu %9zu   %08x %8.2f %8.2f %8.2f %8.2f %7.3f %7.3f\n", name.c_str(), order,
             data.size(), ours.size(), theirs.size(), Crc(ours), n / Median(oe),
             n / Median(pe), n / Median(od), n / Median(pd), er, dr);
      fflush(stdout);
    }
  }
  if (!allEnc.empty())
    printf("median speed ratio ours / peer (above 1: ours faster): encoding %.3f, decoding %.3f\n",
           Median(allEnc), Median(allDec));
  return failures ? 1 : 0;
}
