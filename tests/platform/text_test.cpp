/*
 * Exercises the platform layer's text conversions, comparisons, searches and bounded copies, then
 * its heap calls, last error value and tick counter. Many tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the failing row. Output buffers are often filled with
 * a marker first, so that a write past the stated capacity shows up as a changed marker. Ansi()
 * supplies backend-dependent expectations, which lets the same rows run on Windows and POSIX. The
 * lead-byte table and the OEM code page are process-wide, so a test that changes either one puts
 * it back for those that follow.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error_value.h"
#include "platform/extract_services.h"
#include "platform/heap.h"
#ifdef _WIN32
#include "platform/win32/late_bound_calls.h"
#endif

namespace {

// Gives the assertions a string object, so they compare contents; two bare char16_t pointers would
// be compared by address.
std::u16string Units(const char16_t* s) { return std::u16string(s); }

// The narrow (ANSI) form of a text on this backend: code page 1252 under Win32/Wine, UTF-8
// on POSIX. Lets one table serve both backends.
std::string Ansi(const char16_t* wide) {
  // Must hold the longest table text in its narrow form plus the NUL. In UTF-8 one UTF-16 unit can
  // take three bytes.
  char buffer[256];
  EXPECT_TRUE(ToNarrow(wide, buffer, sizeof(buffer)));
  return buffer;
}

// Replaces the process-wide lead-byte table for one test with a double-byte table whose lead
// bytes are 0x81-0x9F (as in Shift-JIS), and puts the real one back afterwards.
class FakeDbcs {
 public:
  // The member initialiser copies the real table before the body overwrites it; assigning saved_
  // after the loop would save the fake one.
  FakeDbcs() : saved_(leadByteTable) {
    for (int b = 0; b < 256; b++) leadByteTable.lead[b] = b >= 0x81 && b <= 0x9F;
    leadByteTable.multiByte = true;
  }
  ~FakeDbcs() { leadByteTable = saved_; }

 private:
  LeadByteTable saved_;
};

// One decoding case. size is the output capacity in char16_t units, terminator included, so
// expected may never hold more than size entries.
struct Utf8Case {
  const char* name;
  const char* input;
  int size;
  std::vector<char16_t> expected;  // including the terminating 0 unit
};

TEST(TextUtf8ToWide, DecodesAndStopsAsSpecified) {
  // Some inputs are split into two literals because a hex escape swallows every hex digit after
  // it: "\x80b" would be read as one escape. The capacity rows show that a surrogate pair is
  // written whole or not at all: 'a', two units and the 0 need 4, so with size 3 only 'a' and the
  // 0 come out.
  const Utf8Case cases[] = {
      {"ascii", "A", 16, {0x41, 0}},
      {"two bytes", "\xC3\xA9", 16, {0xE9, 0}},
      {"three bytes", "\xE2\x82\xAC", 16, {0x20AC, 0}},
      {"four bytes give a pair", "\xF0\x9F\x98\x80", 16, {0xD83D, 0xDE00, 0}},
      {"stray continuation ends", "a\x80" "b", 16, {'a', 0}},
      {"missing continuation at end", "a\xC3", 16, {'a', 0}},
      {"malformed continuation", "a\xE2\x41\x41" "b", 16, {'a', 0}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 16, {0}},
      {"0xF8 lead", "x\xF8\x80\x80\x80\x80", 16, {'x', 0}},
      {"pair does not fit", "a\xF0\x9F\x98\x80", 3, {'a', 0}},
      {"pair just fits", "a\xF0\x9F\x98\x80", 4, {'a', 0xD83D, 0xDE00, 0}},
      {"room for the terminator only", "abc", 1, {0}},
      {"cut at capacity", "abcdef", 4, {'a', 'b', 'c', 0}},
      {"overlong zero writes a 0 unit", "\xC0\x80" "b", 16, {0, 'b', 0}},
      {"encoded surrogate kept", "\xED\xA0\x80", 16, {0xD800, 0}},
      {"empty", "", 16, {0}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight guard units follow the capacity handed to Utf8ToWide; the loop below checks that they
    // keep their fill value.
    std::vector<char16_t> out(c.size + 8, 0xCCCC);
    Utf8ToWide(c.input, out.data(), c.size);
    // Checks the table row itself: a longer expected list would make the next comparison run into
    // the guard units.
    ASSERT_LE(c.expected.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(std::vector<char16_t>(out.begin(), out.begin() + c.expected.size()), c.expected);
    for (size_t i = c.size; i < out.size(); i++) EXPECT_EQ(out[i], 0xCCCC) << "written past size";
  }
}

TEST(TextWideToUtf8, RoundTripsThroughUtf8ToWide) {
  // Lone surrogates must survive too, so WideToUtf8 has to encode them as three bytes, which
  // Utf8ToWide accepts (see "encoded surrogate kept" above). The pair DBFF DFFF is U+10FFFF, the
  // highest code point.
  const char16_t* texts[] = {u"plain", u"\u00e9t\u00e9 \u20ac", u"\U0001F600x", u"lone \xD800 high",
                             u"lone \xDC00 low", u"\xDBFF\xDFFF", u""};
  for (const char16_t* text : texts) {
    char utf8[64];
    ASSERT_TRUE(WideToUtf8(text, utf8, sizeof(utf8)));
    char16_t back[64];
    Utf8ToWide(utf8, back, 64);
    EXPECT_EQ(Units(back), Units(text));
  }
  char utf8[8];
  // The comma operator runs the conversion first and then yields the buffer for the comparison.
  EXPECT_STREQ((WideToUtf8(u"\u20ac", utf8, sizeof(utf8)), utf8), "\xE2\x82\xAC");
}

TEST(TextWideToUtf8, TooSmallGivesEmptyWithinCapacity) {
  char out[8];
  memset(out, 'z', sizeof(out));
  EXPECT_FALSE(WideToUtf8(u"ab\u20ac", out, 5));  // needs 5 bytes plus the NUL
  // Failure leaves an empty string, not the "ab" that would have fitted. out[5] is the first byte
  // past the given capacity and keeps its marker.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[5], 'z');
  EXPECT_TRUE(WideToUtf8(u"ab\u20ac", out, 6));
  EXPECT_STREQ(out, "ab\xE2\x82\xAC");
}

TEST(TextBytesLE, LowByteFirstAndStopsAfterNulOrCount) {
  uint8_t bytes[8];
  memset(bytes, 0xAA, sizeof(bytes));
  const char16_t wide[] = {0x0041, 0x00E9, 0};
  EXPECT_EQ(WideToBytesLE(wide, bytes, 8), bytes);
  // The count allows 8 units, but copying ends once the zero unit's two bytes are written, so the
  // last two bytes keep the 0xAA fill.
  const uint8_t expected[] = {0x41, 0x00, 0xE9, 0x00, 0x00, 0x00, 0xAA, 0xAA};
  EXPECT_EQ(0, memcmp(bytes, expected, 8));

  memset(bytes, 0xAA, sizeof(bytes));
  // The count is in units, not bytes: 2 units give 4 bytes. No terminator follows when the count
  // ends the copy, as the fifth byte shows.
  WideToBytesLE(u"\u1234\u5678xyz", bytes, 2);
  const uint8_t counted[] = {0x34, 0x12, 0x78, 0x56, 0xAA};
  EXPECT_EQ(0, memcmp(bytes, counted, 5));

  char16_t back[4] = {0x1111, 0x1111, 0x1111, 0x1111};
  // The same stop rule in the other direction: the zero unit at index 2 ends the copy although the
  // count is 4, so back[3] stays 0x1111.
  EXPECT_EQ(BytesLEToWide(expected, back, 4), back);
  EXPECT_EQ(back[0], 0x41);
  EXPECT_EQ(back[1], 0xE9);
  EXPECT_EQ(back[2], 0);
  EXPECT_EQ(back[3], 0x1111);
  const uint8_t high[] = {0x3D, 0xD8, 0x00, 0xDE};
  BytesLEToWide(high, back, 2);
  EXPECT_EQ(back[0], 0xD83D);
  EXPECT_EQ(back[1], 0xDE00);
  EXPECT_EQ(back[2], 0);
}

TEST(TextByteHelpers, ComparisonsGiveZeroOrMinusOne) {
  // same is the result for whole strings, sameN the one limited to n characters. "ab" against
  // "abc" is equal for n = 2, but at n = 3 the NUL meets 'c' and gives -1. With n = 0 nothing is
  // compared, so even "abc" and "xyz" count as equal.
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int same, sameN;
  } cases[] = {
      {"a", "b", 1, -1, -1},     {"b", "a", 1, -1, -1},   {"abc", "abd", 2, -1, 0},
      {"abc", "abc", 9, 0, 0},   {"ab", "abc", 2, -1, 0}, {"ab", "abc", 3, -1, -1},
      {"", "", 5, 0, 0},         {"x", "", 1, -1, -1},    {"abc", "xyz", 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameString(c.a, c.b), c.same);
    EXPECT_EQ(SameStringN(c.a, c.b, c.n), c.sameN);
  }
  // y is greater than x in its last byte and z is smaller, yet both give -1. The result tells
  // equality only and can't be used for sorting.
  const uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 4}, z[] = {1, 2, 2};
  EXPECT_EQ(SameBytes(x, x, 3), 0);
  EXPECT_EQ(SameBytes(x, y, 3), -1);
  EXPECT_EQ(SameBytes(x, z, 3), -1);  // never positive
  EXPECT_EQ(SameBytes(x, y, 2), 0);
}

TEST(TextByteHelpers, CopyAtMostAddsNoNulAtTheLimit) {
  char out[8];
  memset(out, 'z', sizeof(out));
  CopyAtMost(out, "abcdef", 3);
  // The explicit length of 4 takes in the marker after the copied characters. Reading out as a C
  // string here would run on into the markers, since a copy cut by the limit has no NUL.
  EXPECT_EQ(std::string(out, 4), "abcz");
  memset(out, 'z', sizeof(out));
  CopyAtMost(out, "ab", 6);
  EXPECT_EQ(std::string(out, 4), std::string("ab\0z", 4));  // no padding after the NUL

  char16_t wide[8];
  std::fill(wide, wide + 8, u'z');
  WideCopyAtMost(wide, u"abcdef", 3);
  EXPECT_EQ(std::u16string(wide, 4), u"abcz");
  std::fill(wide, wide + 8, u'z');
  WideCopyAtMost(wide, u"ab", 6);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"ab\0z", 4));
}

// Parsing stops at the first non-digit, and blanks or signs aren't skipped, so " 5" and "-5" both
// give 0. The last row is the largest value a uint32_t can hold.
TEST(TextByteHelpers, DecimalValueTakesLeadingDigitsOnly) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {{"123", 123}, {"12x3", 12}, {"", 0}, {"x1", 0}, {" 5", 0},
               {"-5", 0},    {"007", 7},   {"4294967295", 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecimalValue(c.text), c.value);
    // Widening byte by byte is enough because the table texts are plain ASCII.
    std::u16string wide(c.text, c.text + strlen(c.text));
    EXPECT_EQ(WideDecimalValue(wide.c_str()), c.value);
  }
  EXPECT_TRUE(IsDigit('0'));
  EXPECT_TRUE(IsDigit('9'));
  // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, so an off-by-one range check
  // fails here.
  EXPECT_FALSE(IsDigit('/'));
  EXPECT_FALSE(IsDigit(':'));
  EXPECT_FALSE(IsDigit(0xB2));  // superscript two in Latin-1
}

TEST(TextFormat, FormatsTheProgramsDirectivesAndCapsTheLength) {
  char out[kFormatSize + 16];
  EXPECT_EQ(FormatText(out, "%s=%d %c %08x", "n", -12, 'q', 0xBEEFu), 16);
  EXPECT_STREQ(out, "n=-12 q 0000beef");

  std::string longText(3000, 'w');
  memset(out, 'z', sizeof(out));
  // The full text would be 3002 characters. The return value is the length actually stored, unlike
  // snprintf, which reports the length it wanted.
  int n = FormatText(out, "<%s>", longText.c_str());
  EXPECT_EQ(n, kFormatSize - 1);
  EXPECT_EQ(strlen(out), static_cast<size_t>(kFormatSize - 1));
  EXPECT_EQ(out[0], '<');
  EXPECT_EQ(out[kFormatSize], 'z');  // nothing beyond 1024 bytes
}

TEST(TextWideHelpers, SearchesNeverFindTheTerminator) {
  const char16_t* s = u"a;b;c";
  EXPECT_EQ(WideLength(s), 5u);
  EXPECT_EQ(WideFind(s, u';'), s + 1);
  EXPECT_EQ(WideFindLast(s, u';'), s + 3);
  EXPECT_EQ(WideFind(s, u'x'), nullptr);
  // Differs from strchr, which returns the terminator's address when asked for 0. A caller can't
  // use this search to find the end of a string.
  EXPECT_EQ(WideFind(s, 0), nullptr);
  EXPECT_EQ(WideFindLast(s, 0), nullptr);
  // The earliest match in the searched text wins, not the first character of the set: 'b' at
  // offset 2 comes before 'c' at offset 4.
  EXPECT_EQ(WideFindAny(s, u"cb"), s + 2);
  EXPECT_EQ(WideFindAny(s, u"xyz"), nullptr);
  EXPECT_EQ(WideFindAny(s, u""), nullptr);

  char16_t buffer[16];
  WideCopy(buffer, u"ab");
  EXPECT_EQ(WideAppend(buffer, u"cd"), buffer);
  EXPECT_EQ(Units(buffer), u"abcd");
  EXPECT_EQ(Units(EmptyIfNull(nullptr)), u"");
  EXPECT_EQ(EmptyIfNull(s), s);
}

TEST(TextCompareNoCase, IgnoresCaseAndKeepsPunctuation) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  } cases[] = {
      {u"abc", u"ABC", 0},
      {u"a", u"b", -1},
      {u"B", u"a", 1},
      {u"abc", u"abcd", -1},
      {u"abcd", u"ABC", 1},
      {u"", u"", 0},
      {u"", u"a", -1},
      {u"\u00c9t\u00c9", u"\u00e9t\u00e9", 0},  // accented capitals fold too
      {u"co-op", u"coop", -1},                  // string sort: the hyphen is not ignored
      {u"it's", u"its", -1},
      {u"file1", u"FILE2", -1},
  };
  for (const Case& c : cases) {
    std::string a = Ansi(c.a), b = Ansi(c.b);
    SCOPED_TRACE(a + " / " + b);
    EXPECT_EQ(CompareNoCase(a.c_str(), b.c_str()), c.expected);
    // Swapping the arguments must flip the sign, which would catch a comparison that only tells
    // equal from unequal.
    EXPECT_EQ(CompareNoCase(b.c_str(), a.c_str()), -c.expected);
    EXPECT_EQ(CompareNoCaseW(c.a, c.b), c.expected);
  }
}

// The count is an upper limit: at 1000 the comparison still ends at the terminators, so "ab"
// equals "AB" but sorts before "abc". A count of 5 makes "Setup" match the start of "SETUP=1".
TEST(TextCompareNoCase, LimitedCountStopsAtEachStringsEnd) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int expected;
  } cases[] = {
      {"abcX", "ABCy", 3, 0},  {"abcX", "ABCy", 4, -1}, {"ab", "AB", 1000, 0},
      {"ab", "abc", 1000, -1}, {"abc", "ab", 1000, 1},  {"abc", "ab", 2, 0},
      {"x", "y", 0, 0},        {"", "a", 5, -1},         {"Setup", "SETUP=1", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    EXPECT_EQ(CompareNoCaseN(c.a, c.b, c.n), c.expected);
  }
}

TEST(TextAnsi, WideAndNarrowRoundTrip) {
  // Every character here exists in code page 1252, so the trip back is lossless on both backends.
  const char16_t* texts[] = {u"plain.txt", u"caf\u00e9 \u00c5ngstr\u00f6m", u"\u20ac 5", u""};
  for (const char16_t* text : texts) {
    char narrow[64];
    ASSERT_TRUE(ToNarrow(text, narrow, sizeof(narrow)));
    char16_t back[64];
    ASSERT_TRUE(ToWide(narrow, back, 64));
    EXPECT_EQ(Units(back), Units(text));
  }
#ifdef _WIN32
  EXPECT_EQ(Ansi(u"\u00e9\u20ac"), "\xE9\x80");  // code page 1252
#else
  EXPECT_EQ(Ansi(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
#endif
}

TEST(TextAnsi, UnrepresentableCharactersGetAReplacement) {
  char narrow[16];
#ifdef _WIN32
  EXPECT_TRUE(ToNarrow(u"a\u4e2db", narrow, sizeof(narrow)));  // no form in 1252
  EXPECT_STREQ(narrow, "a?b");
#else
  EXPECT_TRUE(ToNarrow(u"a\xD800" u"b", narrow, sizeof(narrow)));  // lone surrogate
  EXPECT_STREQ(narrow, "a?b");
  char16_t wide[16];
  EXPECT_TRUE(ToWide("a\xFF" "b", wide, 16));  // not UTF-8
  EXPECT_EQ(Units(wide), u"a\uFFFD" u"b");
  // Each rejected byte gets its own U+FFFD: two for the overlong form and three for the surrogate.
  // This is stricter than Utf8ToWide, which decodes both forms and stops at malformed bytes
  // instead of replacing them.
  EXPECT_TRUE(ToWide("\xC0\x80x\xED\xA0\x80", wide, 16));  // overlong form, encoded surrogate
  EXPECT_EQ(Units(wide), u"\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD");
#endif
}

TEST(TextAnsi, ConversionsRespectTheCapacity) {
  for (const char16_t* text : {u"abc", u"\u00e9\u00e9", u"x\u20ac"}) {
    const std::string ansi = Ansi(text);
    // Capacity is counted in bytes including the NUL. The two accented letters need 3 bytes in
    // code page 1252 but 5 in UTF-8, so the limit is worked out from the converted text.
    const int fits = static_cast<int>(ansi.size()) + 1;
    for (int size = 1; size <= fits; size++) {
      SCOPED_TRACE(ansi + " in " + std::to_string(size));
      char narrow[16];
      memset(narrow, 'z', sizeof(narrow));
      EXPECT_EQ(ToNarrow(text, narrow, size), size == fits);
      EXPECT_EQ(std::string(narrow), size == fits ? ansi : "");
      EXPECT_EQ(narrow[size], 'z');

      char16_t wide[16];
      std::fill(wide, wide + 16, u'z');
      const int wideFits = static_cast<int>(Units(text).size()) + 1;
      // Here the capacity counts char16_t units, so the UTF-8 form of the accented pair already
      // fits at size 3, while its narrow form needs 5 bytes.
      EXPECT_EQ(ToWide(ansi.c_str(), wide, size), size >= wideFits);
      EXPECT_EQ(Units(wide), size >= wideFits ? Units(text) : u"");
      EXPECT_EQ(wide[size], u'z');
    }
  }
}

// Code page 437 bytes 0x80-0xA5 (accented letters and currency signs) and their characters.
const char16_t kOem437Letters[] =
    u"\u00c7\u00fc\u00e9\u00e2\u00e4\u00e0\u00e5\u00e7\u00ea\u00eb\u00e8\u00ef\u00ee\u00ec"
    u"\u00c4\u00c5\u00c9\u00e6\u00c6\u00f4\u00f6\u00f2\u00fb\u00f9\u00ff\u00d6\u00dc\u00a2"
    u"\u00a3\u00a5\u20a7\u0192\u00e1\u00ed\u00f3\u00fa\u00f1\u00d1";

TEST(TextOem, LettersConvertBothWays) {
  for (int b = 0x80; b <= 0xA5; b++) {
    if (b == 0x9E) continue;  // the peseta sign has no form in code page 1252
    SCOPED_TRACE(b);
    // The table starts at byte 0x80, so 0x82 picks index 2, the e with acute.
    const char16_t wide[2] = {kOem437Letters[b - 0x80], 0};
    const char oem[2] = {static_cast<char>(b), 0};
    char ansi[16];
    ASSERT_TRUE(OemToAnsi(oem, ansi, sizeof(ansi)));
    EXPECT_EQ(std::string(ansi), Ansi(wide));
    char back[16];
    ASSERT_TRUE(AnsiToOem(ansi, back, sizeof(back)));
    EXPECT_EQ(std::string(back), std::string(oem));
  }
  EXPECT_STREQ(OemToAnsiShared("caf\x82"), Ansi(u"caf\u00e9").c_str());
}

TEST(TextOem, InPlaceAndCapacity) {
  char buffer[32] = "\x82t\x82 \x80";
  // Source and destination are the same buffer. In UTF-8 the result grows from 5 bytes to 8, so
  // writing while reading would destroy input that hasn't been converted yet.
  ASSERT_TRUE(OemToAnsi(buffer, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), Ansi(u"\u00e9t\u00e9 \u00c7"));
  ASSERT_TRUE(AnsiToOem(buffer, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "\x82t\x82 \x80");

  // Exactly at the capacity: the whole result and its NUL, or the empty string.
  struct Sized {
    const char* oem;
    const char16_t* text;
  } sized[] = {{"a\x82" "b", u"a\u00e9b"}, {"\x82", u"\u00e9"}, {"\x80\x81", u"\u00c7\u00fc"}};
  for (const Sized& c : sized) {
    const std::string ansi = Ansi(c.text);
    const size_t oemLength = strlen(c.oem);
    // The two directions can need different sizes. With UTF-8 the first row takes 5 bytes as ANSI
    // text but 4 as OEM text, so at size 4 the first call fails and the second succeeds.
    for (int size = 1; size <= static_cast<int>(ansi.size()) + 1; size++) {
      SCOPED_TRACE(ansi + " in " + std::to_string(size));
      char out[16];
      memset(out, 'z', sizeof(out));
      const bool fits = size == static_cast<int>(ansi.size()) + 1;
      EXPECT_EQ(OemToAnsi(c.oem, out, size), fits);
      EXPECT_EQ(std::string(out), fits ? ansi : "");
      EXPECT_EQ(out[size], 'z');
      memset(out, 'z', sizeof(out));
      const bool oemFits = static_cast<size_t>(size) > oemLength;
      EXPECT_EQ(AnsiToOem(ansi.c_str(), out, size), oemFits);
      EXPECT_EQ(std::string(out), oemFits ? c.oem : "");
      EXPECT_EQ(out[size], 'z');
    }
  }

  char out[16];
  memset(out, 'z', sizeof(out));
  EXPECT_FALSE(OemToAnsi("abcdefgh", out, 5));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[5], 'z');
  memset(out, 'z', sizeof(out));
  EXPECT_FALSE(AnsiToOem("abcdefgh", out, 5));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[5], 'z');
}

TEST(TextOem, UpperCaseThroughTheAnsiCodePage) {
  struct Case {
    char in, out;
  } cases[] = {{'c', 'C'}, {'Z', 'Z'}, {'1', '1'}, {':', ':'}, {'\x82', '\x90'} /* é -> É */,
               {'\x84', '\x8E'} /* ä -> Ä */, {'\x81', '\x9A'} /* ü -> Ü */, {0, 0}};
  for (const Case& c : cases) {
    // The cast through uint8_t makes the trace print 130 for '\x82', not a negative number where
    // char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(c.in)));
    EXPECT_EQ(ToUpperOemChar(c.in), c.out);
  }
}

#ifdef _WIN32
// Below 0x80 the upper-casing answers without the system; it must give what the system gives.
TEST(TextOem, AsciiUpperCaseAgreesWithTheSystemCalls) {
  for (int c = 1; c < 0x80; c++) {
    SCOPED_TRACE(c);
    char ansi[2] = {static_cast<char>(c), 0};
    CallCharUpperBuffA(ansi, 1);
    EXPECT_EQ(ToUpperAnsiChar(static_cast<char>(c)), ansi[0]);
    char oem[2] = {static_cast<char>(c), 0};
    // The order matters: the OEM byte becomes ANSI first, because CharUpperBuffA works on ANSI
    // text, and the result is then turned back into OEM.
    CallOemToCharBuffA(oem, oem, 1);
    CallCharUpperBuffA(oem, 1);
    CallCharToOemBuffA(oem, oem, 1);
    EXPECT_EQ(ToUpperOemChar(static_cast<char>(c)), oem[0]);
  }
}
#endif

#ifndef _WIN32
// The steps depend on each other: byte 0x9B starts as the cent sign of 437, changes meaning under
// 850, and must keep that meaning after the rejected name. The final switch puts 437 back for the
// last check and for later tests.
TEST(TextOem, CodePageIsConfigurable) {
  char ansi[16];
  ASSERT_TRUE(OemToAnsi("\x9B", ansi, sizeof(ansi)));
  EXPECT_STREQ(ansi, "\xC2\xA2");  // cent sign in 437
  ASSERT_TRUE(SetOemCodePage("CP850"));
  ASSERT_TRUE(OemToAnsi("\x9B", ansi, sizeof(ansi)));
  EXPECT_STREQ(ansi, "\xC3\xB8");  // o with stroke in 850
  EXPECT_FALSE(SetOemCodePage("NO-SUCH-CODE-PAGE"));
  ASSERT_TRUE(OemToAnsi("\x9B", ansi, sizeof(ansi)));
  EXPECT_STREQ(ansi, "\xC3\xB8");  // the previous code page stays
  ASSERT_TRUE(SetOemCodePage("CP437"));
  char oem[16];
  // The three bytes of the euro sign give one '?', as it is a single valid character; the lone bad
  // byte gives another.
  ASSERT_TRUE(AnsiToOem("\xE2\x82\xAC" "a\xFF", oem, sizeof(oem)));  // no euro in 437, bad byte
  EXPECT_STREQ(oem, "?a?");
}
#endif

TEST(TextDbcs, SingleByteCodePageStepsOneByte) {
  // Both test systems have single-byte ANSI code pages (1252, UTF-8 walked bytewise).
  EXPECT_FALSE(leadByteTable.multiByte);
  // 0x81 and 0x9F would be lead bytes under FakeDbcs; with the real table each step is one byte.
  const char s[] = "\x81\x5C\x9F\xE0";
  for (int i = 0; i < 4; i++) EXPECT_EQ(NextChar(s + i), s + i + 1);
}

TEST(TextDbcs, WalksSkipTrailBytes) {
  // Has to be a named local: a temporary would be destroyed at the end of this statement and
  // restore the real table before the checks ran.
  FakeDbcs dbcs;
  const char s[] = "a\x81\\b\\\x9F\\";
  EXPECT_EQ(NextChar(s), s + 1);
  EXPECT_EQ(NextChar(s + 1), s + 3);
  EXPECT_EQ(FindCharDbcs(s, '\\'), s + 4);  // the 0x5C at offset 2 is a trail byte
  // The backslash at offset 6 follows the lead byte 0x9F and so is a trail byte, which leaves the
  // one at offset 4 as the last real match.
  EXPECT_EQ(FindLastCharDbcs(s, '\\'), s + 4);
  EXPECT_EQ(FindCharDbcs(s, 'x'), nullptr);
  EXPECT_EQ(FindCharDbcs(s, 0), nullptr);
  // A lead byte right before the terminator counts as one byte: no walk passes the end.
  const char cut[] = "ab\x81";
  EXPECT_EQ(NextChar(cut + 2), cut + 3);
  EXPECT_EQ(FindLastCharDbcs(cut, '\x81'), cut + 2);
}

TEST(TextHeap, BlocksKeepTheirContents) {
  // A zero-size request yields a real block that must be freed, so null can be read as failure
  // whatever the size.
  void* empty = Allocate(0);
  EXPECT_NE(empty, nullptr);
  Free(empty);
  Free(nullptr);

  char* p = static_cast<char*>(Reallocate(nullptr, 16));
  ASSERT_NE(p, nullptr);
  memcpy(p, "0123456789abcdef", 16);
  // Growing may move the block, so the returned pointer replaces the old one. The first 16 bytes
  // must come along.
  p = static_cast<char*>(Reallocate(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, memcmp(p, "0123456789abcdef", 16));
  p = static_cast<char*>(Reallocate(p, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(0, memcmp(p, "0123", 4));
  // A zero size still leaves a block the caller owns and frees.
  p = static_cast<char*>(Reallocate(p, 0));
  EXPECT_NE(p, nullptr);
  Free(p);

  ByteBlock block;
  // Appends one byte at a time with no size given beforehand. The cast keeps the low 8 bits, so
  // the value 999 is stored as 231.
  for (int i = 0; i < 1000; i++) block.Push(static_cast<uint8_t>(i));
  EXPECT_EQ(block.Length(), 1000u);
  EXPECT_EQ(block[999], static_cast<uint8_t>(999));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That query sits in its
// own nested #if because a preprocessor without __has_feature can't parse the call, even behind a
// defined() test on the same line.
#define ZEF_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEF_TEST_ASAN 1
#endif
#endif
#ifndef ZEF_TEST_ASAN  // the sanitizer's allocator aborts on such requests instead of refusing
TEST(TextHeap, RefusedGrowthKeepsTheOldBlock) {
  char* p = static_cast<char*>(Allocate(8));
  ASSERT_NE(p, nullptr);
  memcpy(p, "keepme!", 8);
  // The result isn't assigned to p: a refused request returns null while the old block stays valid
  // and still has to be freed.
  EXPECT_EQ(Reallocate(p, SIZE_MAX / 2), nullptr);
  EXPECT_STREQ(p, "keepme!");
  Free(p);
  EXPECT_EQ(Allocate(SIZE_MAX / 2), nullptr);
}
#endif

TEST(TextSystem, LastErrorValueRoundTrips) {
  SetLastErrorValue(1234);
  EXPECT_EQ(GetLastErrorValue(), 1234u);
  SetLastErrorValue(0);
  EXPECT_EQ(GetLastErrorValue(), 0u);
}

TEST(TextSystem, TickCountCountsMilliseconds) {
  uint32_t start = TickCount();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  // Spins instead of sleeping until 60 ms have passed on the steady clock. The lower bound of 40
  // leaves room for a tick counter that advances in coarse steps, and the unsigned subtraction
  // stays right if the counter wraps in between.
  while (std::chrono::steady_clock::now() < until) {
  }
  uint32_t elapsed = TickCount() - start;
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 60000u);
}

}  // namespace
