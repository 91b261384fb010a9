// Writes the seed inputs of every fuzz target into CORPUS/<target>/, made by the packer's
// writers and encoders in the layout each target reads, so that the fuzzers start from valid
// archives, headers, packed streams, filter programs and names instead of from nothing.
//   make_seed_corpora CORPUS
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "pack/filter_assembler.h"
#include "pack/filter_transforms.h"
#include "pack/lz_encoder.h"
#include "tests/support/filter_programs.h"

namespace fs = std::filesystem;

namespace {

fs::path corpus;

void Seed(const std::string& target, int number, const ByteVector& bytes) {
  fs::create_directories(corpus / target);
  std::ofstream out(corpus / target / ("seed-" + std::to_string(number)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ByteVector Join(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Put32(ByteVector& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
}

ByteVector Text(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"zef", "archive", "the", "window", "of", "a", "filter", "block", "and"};
  std::string text;
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    text += kWords[(seed >> 16) % 9];
    text += (seed >> 8) % 11 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return ToBytes(text);
}

// Bytes like machine code, with calls for the E8 filters.
ByteVector Code(size_t size) {
  ByteVector out;
  uint32_t seed = 3;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out.push_back(0x55);
    out.push_back(0x8B);
    out.push_back(0xE8);
    Put32(out, (seed >> 12) & 0xFFF);
  }
  out.resize(size);
  return out;
}

// Samples of a slowly changing signal, for delta and audio.
ByteVector Smooth(size_t size) {
  ByteVector out(size);
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i / 7 + (i % 3) * 40);
  return out;
}

FilePlan Filtered(BuiltinFilterType type, uint64_t start, uint64_t length, uint32_t channels = 0) {
  FilePlan plan;
  FilterRegion region;
  region.start = start;
  region.length = length;
  FilterStep step;
  step.type = type;
  step.channels = channels;
  if (type == BuiltinRgb) step.width = 3 * 32;
  region.steps.push_back(step);
  plan.filters.push_back(region);
  return plan;
}

FilePlan Ppm(uint64_t start, int order) {
  FilePlan plan;
  plan.segments.push_back(Segment());
  Segment ppm;
  ppm.start = start;
  ppm.ppm = true;
  ppm.ppmSettings.order = order;
  ppm.ppmSettings.memoryMb = 1;
  if (start == 0)
    plan.segments[0] = ppm;
  else
    plan.segments.push_back(ppm);
  return plan;
}

// fuzz_lz_decoder: mode, first part's length, destination sizes in 4 KB units, two parts.
void LzSeeds() {
  struct Case {
    ByteVector first, second;
    FilePlan plans[2];
    uint8_t mode;
  };
  std::vector<Case> cases;
  cases.push_back({Text(3000, 1), Text(2500, 2), {FilePlan(), FilePlan()}, 0x00});
  cases.push_back({Text(3000, 3), Text(2000, 4), {Ppm(0, 6), Ppm(500, 4)}, 0x40});
  cases.push_back({Code(3000), Smooth(2000), {Filtered(BuiltinE8, 100, 2000), Filtered(BuiltinDelta, 0, 1500, 2)}, 0x00});
  cases.push_back({Code(2000), Smooth(3000), {Filtered(BuiltinE8E9, 0, 2000), Filtered(BuiltinAudio, 0, 3000, 2)}, 0x40});
  cases.push_back({Smooth(3072), Text(1000, 5), {Filtered(BuiltinRgb, 0, 3072), Ppm(0, 3)}, 0x00});
  int n = 0;
  for (Case& c : cases) {
    LzEncoder encoder;
    ByteVector a = encoder.EncodeFile(c.first.data(), c.first.size(), false, c.plans[0]);
    ByteVector b = encoder.EncodeFile(c.second.data(), c.second.size(), true, c.plans[1]);
    ByteVector input = {c.mode, uint8_t(a.size()), uint8_t(a.size() >> 8), uint8_t((c.first.size() + 4095) >> 12),
                        uint8_t((c.second.size() + 4095) >> 12)};
    Seed("fuzz_lz_decoder", n++, Join({input, a, b}));
  }
  // The encoding path: the mode's low bits pick PPM, a second segment and a filter.
  for (uint8_t mode : {0x80, 0x81, 0x83, 0x84, 0x8C, 0xC6}) {
    ByteVector text = Text(1500, mode);
    Seed("fuzz_lz_decoder", n++, Join({{mode, 0x00, 0x03, 1, 1}, text}));
  }
}

// fuzz_ppm_decoder: PPM blocks as the LZ decoder would hand them over.
void PpmSeeds() {
  int n = 0;
  for (int order : {2, 4, 6, 16, 64}) {
    LzEncoder encoder;
    FilePlan plan = Ppm(0, order);
    plan.segments[0].ppmSettings.matches = false;
    ByteVector text = Text(3000, uint32_t(order));
    Seed("fuzz_ppm_decoder", n++, encoder.EncodeFile(text.data(), text.size(), false, plan));
  }
}

// fuzz_filter_machine: mode, R0..R6, program length, program, block.
void FilterSeeds() {
  int n = 0;
  auto input = [](uint8_t mode, uint32_t r0, uint32_t r1, uint32_t r4, const ByteVector& program,
                  const ByteVector& block) {
    ByteVector out = {mode};
    uint32_t regs[7] = {r0, r1, 0, 0, r4, 0, 0x1000};
    for (uint32_t r : regs) Put32(out, r);
    out.push_back(uint8_t(program.size()));
    out.push_back(uint8_t(program.size() >> 8));
    return Join({out, program, block});
  };
  const ByteVector code = Code(2000), smooth = Smooth(2000);
  // The built-in filters by type, with their parameters in the registers.
  Seed("fuzz_filter_machine", n++, input(BuiltinE8, 0, 0, 2000, {}, code));
  Seed("fuzz_filter_machine", n++, input(BuiltinE8E9, 0, 0, 2000, {}, code));
  Seed("fuzz_filter_machine", n++, input(BuiltinItanium, 0, 0, 2000, {}, code));
  Seed("fuzz_filter_machine", n++, input(BuiltinRgb, 96, 1, 1920, {}, smooth));
  Seed("fuzz_filter_machine", n++, input(BuiltinAudio, 2, 0, 2000, {}, smooth));
  Seed("fuzz_filter_machine", n++, input(BuiltinDelta, 3, 0, 2000, {}, smooth));
  Seed("fuzz_filter_machine", n++, input(BuiltinEscape, 0, 0, 2000, {}, code));
  // The same programs as byte code, and interpreted ones.
  Seed("fuzz_filter_machine", n++, input(8, 0, 0, 2000, BuiltinFilterProgram(BuiltinE8), code));
  Seed("fuzz_filter_machine", n++, input(8, 3, 0, 2000, AssembleFilterProgram(filter_programs::kDeltaSource), smooth));
  Seed("fuzz_filter_machine", n++, input(8, 0, 0, 2000, AssembleFilterProgram(filter_programs::kE8Source), code));
}

// Archives for the two header targets, as the records after the main header.
std::vector<ByteVector> Archives() {
  std::vector<ByteVector> out;
  {
    ArchiveWriter w;
    w.Main();
    w.Comment("a comment");
    w.File(EntryRecipe::Folder("dir"));
    w.File(EntryRecipe::Stored("dir/a.txt", "hello"));
    w.End();
    out.push_back(w.Bytes());
  }
  {
    ArchiveWriter w;
    w.Main(MainSolid);
    EntryRecipe wide = EntryRecipe::Stored("naive.txt", "wide name");
    wide.wide_name = u"na\u00efve.txt";
    wide.name_form = NameForm::Compact;
    wide.times[0].present = true;
    wide.times[1].present = true;
    wide.times[1].fraction_bytes = 2;
    wide.times[1].fraction = 0x123400;
    w.File(wide);
    EntryRecipe secret = EntryRecipe::Stored("secret.txt", "encrypted data");
    secret.password = "fuzz";
    secret.large = true;
    w.File(secret);
    w.Service(EntryRecipe::Service("STM", ToBytes("stream"), ToBytes(":s")));
    w.End(EndHasValue32, 0x12345678);
    out.push_back(w.Bytes());
  }
  {
    ArchiveWriter w;
    w.Main(MainVolume | MainNewNumbering);
    EntryRecipe split = EntryRecipe::Stored("split.bin", "first part");
    split.flags = FileSplitAfter;
    w.File(split);
    w.OldComment("old comment");
    w.End(EndNextVolume);
    out.push_back(w.Bytes());
  }
  return out;
}

// fuzz_block_header: mode, records; fuzz_check_archive: mode, search, records.
void HeaderSeeds() {
  constexpr size_t kRecordsStart = 7 + 13;  // signature and main header
  int n = 0, m = 0;
  for (const ByteVector& archive : Archives()) {
    const ByteVector records(archive.begin() + kRecordsStart, archive.end());
    const uint8_t mainFlags = archive[7 + 3];
    const uint8_t flagBits = uint8_t((mainFlags & 0x19) << 3);
    // Plain headers with their CRCs fixed, encrypted ones in both key forms, the raw file.
    for (uint8_t mode : {0x02, 0x43, 0x47})
      Seed("fuzz_block_header", n++, Join({{uint8_t(mode | flagBits)}, records}));
    Seed("fuzz_block_header", n++, Join({{0x80}, archive}));
    for (uint8_t search : {0x01, 0x45, 0x80, 0x82})
      Seed("fuzz_check_archive", m++, Join({{uint8_t(0x02 | flagBits), search}, records}));
    Seed("fuzz_check_archive", m++, Join({{uint8_t(0x43 | flagBits), 0x05}, records}));
    Seed("fuzz_check_archive", m++, Join({{0x80, 0x01}, archive}));
  }
}

// fuzz_name_decoders: the longest name allowed, then a name field (narrow, NUL, wide form).
void NameSeeds() {
  struct Name {
    std::string narrow;
    std::u16string wide;
  };
  const Name names[] = {{"dir\\naive.txt", u"dir\\na\u00efve.txt"},
                        {"????.txt", u"\u4e2d\u6587\u540d\u5b57.txt"},
                        {"..\\up\\a.txt", u"..\\up\\\u00e4.txt"},
                        {"c:\\abs\\b", u"c:\\abs\\\u03b2"}};
  int n = 0;
  for (const Name& name : names) {
    ByteVector field = ToBytes(name.narrow);
    field.push_back(0);
    ByteVector wide = ArchiveWriter::EncodeWideName(name.narrow, name.wide);
    Seed("fuzz_name_decoders", n++, Join({{0xFF, 0x03}, field, wide}));
    Seed("fuzz_name_decoders", n++, Join({{0x20, 0x00}, ToBytes(ArchiveWriter::ToUtf8(name.wide))}));
  }
}

// fuzz_round_trip: eight settings bytes, then the data.
void RoundTripSeeds() {
  const ByteVector settings[] = {
      {0x02, 0x80, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07},  // LZ, two files
      {0x0B, 0x60, 0x43, 0x44, 0x00, 0x00, 0x00, 0x03},  // PPM in both, the model continued
      {0x04, 0x40, 0x00, 0x00, 0x01, 0x10, 0xC0, 0x25},  // x86 calls filtered
      {0x21, 0xA0, 0x82, 0x85, 0x0E, 0x00, 0xFF, 0x01},  // delta, differences tables
      {0x90, 0x80, 0x00, 0x00, 0x04, 0x00, 0xFF, 0x04},  // literals only, image filter
  };
  int n = 0;
  for (const ByteVector& s : settings) {
    ByteVector data = (s[4] & 7) == 1 ? Code(3000) : (s[4] & 7) != 0 ? Smooth(3000) : Text(3000, n);
    Seed("fuzz_round_trip", n++, Join({s, data}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpora CORPUS\n");
    return 2;
  }
  corpus = argv[1];
  BuildCrc32Table();
  LzSeeds();
  PpmSeeds();
  FilterSeeds();
  HeaderSeeds();
  NameSeeds();
  RoundTripSeeds();
  return 0;
}
