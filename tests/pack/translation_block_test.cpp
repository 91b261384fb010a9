// The translation block zefpack puts between module and archive: marker, id lines computed
// from originals with the block's escapes, and the limits the module relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pack/translation_block.h"
#include "sfx/messages.h"
#include "tests/platform/file_test_support.h"

namespace {

// The expectation is non-fatal, so a refused build prints its error and still returns whatever
// bytes holds. Callers then compare that text and fail on their own terms. Use this helper just
// for input that must be accepted; the refusal test calls BuildTranslationBlock directly.
std::string Block(const std::string& file) {
  ByteVector bytes;
  std::string error;
  EXPECT_TRUE(BuildTranslationBlock(file, &bytes, &error)) << error;
  return std::string(bytes.begin(), bytes.end());
}

// The id depends on the kind character, the key and the text together. The same text under another
// kind, or the same empty text under another key, must give another id, or one dialog's entry
// would answer for another.
TEST(TranslationBlock, IdsAreTheCrcOfKindKeyAndText) {
  // The layout entry's id as the module computes it.
  EXPECT_EQ(TranslationIdText('$', "LTR", "LTR"), "50a17ae8");
  EXPECT_NE(TranslationIdText('s', "", "Close"), TranslationIdText('$', "", "Close"));
  EXPECT_NE(TranslationIdText('$', "STARTDLG", ""), TranslationIdText('$', "LICENSEDLG", ""));
}

TEST(TranslationBlock, EscapesAreUndoneLikeTheModuleDoes) {
  struct Case {
    const char* shows;
    const char* raw;
    const char* text;
  } cases[] = {
      {"line feed", "a\\nb", "a\nb"},
      {"carriage return and tab", "a\\r\\tb", "a\r\tb"},
      {"quote and backslash", "say \\\"hi\\\" \\\\", "say \"hi\" \\"},
      {"other escapes stay", "c:\\dir\\x", "c:\\dir\\x"},
      {"backslash at the end stays", "end\\", "end\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeTranslation(c.raw), c.text) << c.shows;
}

// A line in source form, kind plus optional key plus quoted original, is rewritten to id and
// translation. A line that does not parse that way is copied unchanged, so ready-made id lines and
// comments pass through. The original is unescaped before its id is computed, while the
// translation after the equals sign keeps its escapes for the module to undo.
TEST(TranslationBlock, LinesAreWrittenWithTheirIds) {
  struct Case {
    const char* shows;
    const char* line;
    std::string expected;  // the block's line after the marker
  } cases[] = {
      {"string-table text", "s\"Close\"=\"Schliessen\"", TranslationIdText('s', "", "Close") + "=\"Schliessen\""},
      {"dialog text", "$STARTDLG\"Install\"=\"Installieren\"",
       TranslationIdText('$', "STARTDLG", "Install") + "=\"Installieren\""},
      {"size entry", "$STARTDLG\"\"=\"120*110\"", TranslationIdText('$', "STARTDLG", "") + "=\"120*110\""},
      {"original with escapes",
       "s\"Errors encountered while performing the operation\\nLook at the information window for more "
       "details\"=\"Fehler\\nSiehe Protokoll\"",
       TranslationIdText('s', "",
                         "Errors encountered while performing the operation\nLook at the information window for "
                         "more details") +
           "=\"Fehler\\nSiehe Protokoll\""},
      {"original with an escaped quote", "s\"a \\\"b\\\"\"=\"c\"", TranslationIdText('s', "", "a \"b\"") + "=\"c\""},
      {"id line copied", "0123abcd=\"x\"", "0123abcd=\"x\""},
      {"string text with a key is not a source line", "sKEY\"a\"=\"b\"", "sKEY\"a\"=\"b\""},
      {"unclosed original copied", "s\"Close=\"x\"", "s\"Close=\"x\""},
      {"comment copied", "; translated by hand", "; translated by hand"},
  };
  for (const Case& c : cases) {
    // The input ends in a bare LF and the expected line in CR LF, so each case also covers the
    // line-end conversion.
    std::string block = Block(std::string(c.line) + "\n");
    EXPECT_EQ(block, std::string(kTranslationMarker) + "\r\n" + c.expected + "\r\n") << c.shows;
  }
}

TEST(TranslationBlock, MarkerIsWrittenOnce) {
  EXPECT_EQ(std::string(kTranslationMarker), std::string("**") + "*messages***");
  // Text after the marker on its own line, here " German", must survive, and lines that already
  // end in CR LF must not gain a second CR. The result therefore equals the input byte for byte.
  std::string own = std::string(kTranslationMarker) + " German\r\n0123abcd=\"x\"\r\n";
  EXPECT_EQ(Block(own), own) << "a file that starts with the marker keeps its own marker line";
  // The last line has no line end in the input and still gets one in the block.
  EXPECT_EQ(Block("a\nb"), std::string(kTranslationMarker) + "\r\na\r\nb\r\n") << "LF lines become CR LF lines";
  EXPECT_EQ(Block(""), std::string(kTranslationMarker) + "\r\n");
}

TEST(TranslationBlock, BlocksTheModuleCannotUseAreRefused) {
  ByteVector bytes;
  std::string error;
  // Each added line is 212 bytes (10 before the text, 200 of text, 2 after), so the loop ends at
  // the first multiple of 212 above the limit.
  std::string large;
  while (large.size() <= kMaxTranslationBlock) large += "0123abcd=\"" + std::string(200, 'x') + "\"\n";
  EXPECT_FALSE(BuildTranslationBlock(large, &bytes, &error));
  EXPECT_NE(error.find("65536"), std::string::npos) << error;
  // The packer adds the marker line and one CR per line, so the input must stay below the limit by
  // more than that. At 212 bytes a line, 65536 bytes hold about 300 lines, and 2000 bytes of slack
  // cover the growth. The cut may fall inside a line, which is accepted too.
  std::string fits = large.substr(0, kMaxTranslationBlock - 2000);
  EXPECT_TRUE(BuildTranslationBlock(fits, &bytes, &error)) << error;
  EXPECT_LE(bytes.size(), kMaxTranslationBlock);

  // The signature bytes stand in the middle of a line and are followed by a space, not the zero
  // byte that the archive in the next test has, and the block is refused all the same.
  std::string signature = "x Zef!";
  signature += "\x1A\x07 y";
  EXPECT_FALSE(BuildTranslationBlock(signature, &bytes, &error));
  EXPECT_NE(error.find("signature"), std::string::npos) << error;
}

// What zefpack writes is what the module reads: a module file with the block before the
// archive gives the translations by the ids the packer computed.
TEST(TranslationBlock, TheModuleFindsWhatThePackerWrote) {
  std::string block = Block(
      "s\"Close\"=\"Schliessen\"\n"
      "$STARTDLG\"Install\"=\"Installieren\"\n"
      "$STARTDLG\"\"=\"120*110\"\n"
      "s\"Errors encountered\\nLook\"=\"Fehler\\nSiehe\"\n"
      "$LTR\"LTR\"=\"RTL\"\n");
  TempFolder dir;
  std::string module = dir / "setup.exe";
  std::string archive = "Zef!";
  archive += "\x1A\x07";
  // The zero byte is appended as a one-character string because a C string literal would end at it
  // and lose what follows.
  archive += std::string(1, '\0') + "archive bytes";
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before LoadMessageBlock opens it.
  std::ofstream(module, std::ios::binary) << "MZ" << std::string(9000, 'm') << block << archive;

  LoadMessageBlock(module.c_str(), false);
  char out[256];
  Translate("Close", out, sizeof out, nullptr, 's');
  EXPECT_STREQ(out, "Schliessen");
  Translate("Install", out, sizeof out, "STARTDLG", '$');
  EXPECT_STREQ(out, "Installieren");
  Translate("Install", out, sizeof out, "LICENSEDLG", '$');
  EXPECT_STREQ(out, "Install") << "another dialog's text is not translated";
  // The lookup passes a real line feed, while the source line spelled it as backslash and n. Both
  // sides must hash the unescaped text for the ids to meet.
  Translate("Errors encountered\nLook", out, sizeof out, nullptr, 's');
  EXPECT_STREQ(out, "Fehler\nSiehe");
  // The size entry has an empty original, and its value 120*110 is split into width and height.
  int width = 0, height = 0;
  EXPECT_TRUE(DialogScale("STARTDLG", &width, &height));
  EXPECT_EQ(width, 120);
  EXPECT_EQ(height, 110);
  EXPECT_TRUE(messageBlock.rtl);
  // The loaded block is global state; releasing it keeps these translations out of later tests in
  // the process.
  FreeMessageBlock();
}

}  // namespace
