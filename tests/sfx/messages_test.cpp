/*
 * Writes small module files with a message block in front of an archive, loads them into the
 * global messageBlock and checks the lookups that use it: translated texts, dialog scaling and
 * layout direction. An entry is a line with an eight-digit hex id, '=' and a quoted text. The id
 * is computed from a kind, a key and the source text, so a lookup needs no list of names, and a
 * miss gives back the source text. The geometry test at the end works on plain rectangles and
 * needs no block.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/text_ids.h"
#include "sfx/messages.h"
#include "tests/support/recording_hooks.h"
#include "tests/platform/file_test_support.h"

namespace {

std::string Id(char kind, const char* key, const char* text) {
  char id[16];
  // Padded with zeros to eight lower-case digits, the fixed width the entry lines use.
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(TranslationId(kind, key, text)));
  return id;
}

// The signature bytes of an attached archive, as the module file holds them behind itself.
const std::string kArchiveStart("Zef!\x1a\x07\x00", 7);
const std::string kMarker = "***messages***";

class MessagesTest : public testing::Test {
 protected:
  // The block is global, so a translation left loaded would leak into the next test.
  void TearDown() override { FreeMessageBlock(); }
  // A module file: filler, the block at the given offset, then an archive.
  void Load(const std::string& block, size_t offset = 1000, bool rtlResource = false) {
    std::string file(offset, '\x90');
    file += block + "\r\n" + kArchiveStart + std::string(3000, 'A');
    WriteBytes(folder / "module.exe", file);
    LoadMessageBlock((folder / "module.exe").c_str(), rtlResource);
  }
  // Takes text, key and kind in the order of Translate, which is the reverse of Id's kind, key and
  // text.
  std::string T(const char* text, const char* key, char kind) {
    char out[256];
    Translate(text, out, sizeof out, key, kind);
    return out;
  }
  TempFolder folder;
};

TEST(TranslationId, KindKeyAndText) {
  EXPECT_EQ(Id('$', "LTR", "LTR"), "50a17ae8");
  EXPECT_EQ(TranslationId('s', nullptr, "Close"), TranslationId('s', "", "Close"));
  EXPECT_NE(TranslationId('s', nullptr, "Close"), TranslationId('$', nullptr, "Close"));
  // Key and text are simply run together: both sides add up to "STARTDLGInstall" and get the same
  // id. The kind does make a difference, and a null key equals an empty one.
  EXPECT_EQ(TranslationId('$', "STARTDLG", "Install"), TranslationId('$', "START", "DLGInstall"));
}

TEST_F(MessagesTest, TranslatesFromTheBlock) {
  // The first Close entry shares a line with the marker and must be skipped, so the second one
  // wins. Line ends may be "\r\n" or "\n". In the Esc entry the known escapes are decoded, while
  // the unknown \q keeps its backslash. The text of Quoted runs to the last quote on its line, so
  // inner quotes survive and the tail is dropped.
  std::string block = kMarker + " " + Id('s', nullptr, "Close") + "=\"on the marker line\"\r\n" +
                      Id('s', nullptr, "Close") + "=\"Schliessen\"\r\n" +
                      Id('$', "STARTDLG", "Install") + "=\"Installieren\"\n" +
                      Id('s', nullptr, "Esc") + "=\"a\\nb\\\"c\\\\d\\te\\qf\"\r\n" +
                      Id('s', nullptr, "Quoted") + "=\"say \"hi\" now\" tail\r\n" +
                      Id('s', nullptr, "Open") + "=\"no closing quote\r\n" +
                      "bad line\r\n" + Id('s', nullptr, "Short") + "=x\r\n" +
                      Id('s', nullptr, "Last") + "=\"last\"";
  Load(block);
  ASSERT_NE(messageBlock.text, nullptr);
  EXPECT_EQ(messageBlock.length, static_cast<int>(std::strlen(messageBlock.text)));
  EXPECT_EQ(T("Close", nullptr, 's'), "Schliessen");
  EXPECT_EQ(T("Install", "STARTDLG", '$'), "Installieren");
  EXPECT_EQ(T("Install", nullptr, 's'), "Install");  // other kind and key: untranslated
  EXPECT_EQ(T("Esc", nullptr, 's'), "a\nb\"c\\d\te\\qf");
  EXPECT_EQ(T("Quoted", nullptr, 's'), "say \"hi\" now");
  EXPECT_EQ(T("Open", nullptr, 's'), "no closing quote\f");  // keeps the line's form feed
  EXPECT_EQ(T("Short", nullptr, 's'), "Short");               // no '"' after '='
  EXPECT_EQ(T("Missing", nullptr, 's'), "Missing");
  EXPECT_EQ(T("Last", nullptr, 's'), "last");
  EXPECT_FALSE(messageBlock.rtl);

  char same[256] = "Close";
  // Source and target are the same buffer, so the id has to be computed before the text is
  // overwritten.
  Translate(same, same, sizeof same, nullptr, 's');
  EXPECT_STREQ(same, "Schliessen");
  char small[6];
  Translate("Close", small, sizeof small, nullptr, 's');
  // Six bytes hold five characters and the terminator.
  EXPECT_STREQ(small, "Schli");
}

TEST_F(MessagesTest, LoadedTextsAreTranslated) {
  Load(kMarker + "\r\n" + Id('s', nullptr, "Close") + "=\"Schliessen\"");
  ScopedRecordingHooks hooks;
  EXPECT_STREQ(LoadText(TextClose), "Schliessen");
  // This text has no entry in the block and falls back to the built-in one.
  EXPECT_STREQ(LoadText(TextError), "Error");
}

TEST_F(MessagesTest, LastLineIsCutTo255AndOtherLinesAreWhole) {
  std::string longText(300, 'w');
  // Text A has a line of its own and comes back with all 300 characters.
  Load(kMarker + "\r\n" + Id('s', nullptr, "A") + "=\"" + longText + "\"\r\n" + Id('s', nullptr, "B") + "=\"" +
       longText);
  char out[1024];
  Translate("A", out, sizeof out, nullptr, 's');
  EXPECT_EQ(std::string(out), longText);
  // The file goes on after the block with the archive; a block that ends the file's text
  // without a line end is the last line.
  FreeMessageBlock();
  std::string file(100, ' ');
  file += kMarker + "\r\n" + Id('s', nullptr, "B") + "=\"" + longText;
  // A zero byte ends the text right behind the w's, with no line end and no closing quote, which
  // makes B the last line with its limit of 255.
  WriteBytes(folder / "tail.exe", file + std::string(1, '\0') + kArchiveStart);
  LoadMessageBlock((folder / "tail.exe").c_str(), false);
  Translate("B", out, sizeof out, nullptr, 's');
  EXPECT_EQ(std::string(out), longText.substr(0, 255));
}

// The direction is an ordinary entry whose key and text are both "LTR", and its translation
// decides. Without that entry, the flag passed to LoadMessageBlock is enough to turn the layout.
TEST_F(MessagesTest, LayoutDirection) {
  Load(kMarker + "\r\n" + Id('$', "LTR", "LTR") + "=\"RTL\"");
  EXPECT_TRUE(messageBlock.rtl);
  Load(kMarker + "\r\n" + Id('$', "LTR", "LTR") + "=\"LTR\"");
  EXPECT_FALSE(messageBlock.rtl);
  Load(kMarker + "\r\n", 1000, true);
  EXPECT_TRUE(messageBlock.rtl);
}

struct PlacementCase {
  const char* what;
  size_t offset;
  bool found;
};

// The marker is 14 bytes long. At 8192 - 5 it is split into 5 and 9 bytes by the boundary, at 8192
// - 16 it ends two bytes before it, and at 2 * 8192 - 16 - 7 it is split 7 and 7 around position
// 16368.
const PlacementCase kPlacements[] = {
    {"at the start", 0, true},
    {"inside the first chunk", 5000, true},
    {"straddling the first chunk boundary", 8192 - 5, true},
    {"at the last position of the first chunk", 8192 - 16, true},
    {"just after it", 8192 - 15, true},
    {"straddling the second boundary", 2 * 8192 - 16 - 7, true},
    {"far into the file", 40 * 8192 + 77, true},
};

class PlacementTest : public MessagesTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, FindsTheMarker) {
  const PlacementCase& c = GetParam();
  Load(kMarker + "\r\n" + Id('s', nullptr, "Close") + "=\"Zu\"", c.offset);
  EXPECT_EQ(T("Close", nullptr, 's'), c.found ? "Zu" : "Close") << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, PlacementTest, testing::ValuesIn(kPlacements));

TEST_F(MessagesTest, BlockBehindTheArchiveOrMissingIsNotFound) {
  std::string file(3000, 'x');
  // The search has to stop at the archive signature, since packed data behind it could contain the
  // marker by chance.
  file += kArchiveStart + std::string(100, 'y') + kMarker + "\r\n" + Id('s', nullptr, "Close") + "=\"Zu\"\r\n";
  WriteBytes(folder / "after.exe", file);
  LoadMessageBlock((folder / "after.exe").c_str(), false);
  EXPECT_EQ(messageBlock.text, nullptr);
  EXPECT_EQ(T("Close", nullptr, 's'), "Close");

  LoadMessageBlock((folder / "none.exe").c_str(), false);
  EXPECT_EQ(messageBlock.text, nullptr);
  EXPECT_FALSE(messageBlock.rtl);

  // Two stars and "messages" without the third star: not the marker.
  WriteBytes(folder / "near.exe", "**messages***\r\n" + Id('s', nullptr, "Close") + "=\"Zu\"" + std::string(100, ' '));
  LoadMessageBlock((folder / "near.exe").c_str(), false);
  EXPECT_EQ(messageBlock.text, nullptr);
}

struct ScaleCase {
  const char* what;
  const char* entry;  // null: no size entry
  bool scaled;
  int width, height;
};

// Width and height are percentages, and 100 by 100 reports no scaling. Without a star the entry is
// ignored as a whole. In "120* 110" the height begins with a space, so no digit is read and it
// becomes 0, yet the entry still counts as scaling.
const ScaleCase kScales[] = {
    {"no entry", nullptr, false, 100, 100},
    {"120*110", "120*110", true, 120, 110},
    {"100*100 is no scaling", "100*100", false, 100, 100},
    {"100*90", "100*90", true, 100, 90},
    {"no star", "120", false, 100, 100},
    {"digits end a number", "120x*90y", true, 120, 90},
    {"no space skipping", "120* 110", true, 120, 0},
};

class ScaleTest : public MessagesTest, public testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaleTest, ReadsTheSizeEntry) {
  const ScaleCase& c = GetParam();
  std::string block = kMarker + "\r\n";
  // The size entry is looked up by dialog name with an empty source text.
  if (c.entry) block += Id('$', "STARTDLG", "") + "=\"" + c.entry + "\"\r\n";
  Load(block);
  // Starting from -1 shows that both outputs are set to 100 even when the function returns false.
  int width = -1, height = -1;
  EXPECT_EQ(DialogScale("STARTDLG", &width, &height), c.scaled) << c.what;
  EXPECT_EQ(width, c.width) << c.what;
  EXPECT_EQ(height, c.height) << c.what;
  EXPECT_FALSE(DialogScale("LICENSEDLG", &width, &height)) << "the entry is per dialog";
}

INSTANTIATE_TEST_SUITE_P(Table, ScaleTest, testing::ValuesIn(kScales));

TEST(DialogGeometry, ScalesDialogAndChildren) {
  LayoutRect window = {10, 20, 309, 219};  // 300 x 200 by the +1 rule
  LayoutRect client = {0, 0, 294, 175};
  DialogScaling scaling;
  int width, height;
  // The window is 6 wider and 25 higher than its client area. The height difference less the 3
  // passed in gives fy = 22, while the new height adds the full 25: 175 * 110 / 100 = 192, and 217
  // in all. The width is 352 + 6 = 358.
  BeginDialogScaling(window, client, 3, 120, 110, &scaling, &width, &height);
  EXPECT_EQ(scaling.fx, 6);
  EXPECT_EQ(scaling.fy, 22);
  EXPECT_EQ(width, 294 * 120 / 100 + 6);
  EXPECT_EQ(height, 175 * 110 / 100 + 25);

  // For the first child, 30 - 10 - 3 = 17 scales to 20 and 60 - 20 - 22 = 18 scales to 19, both
  // cut off. Sizes use the +1 rule: 60 by 20 becomes 72 by 22. In the last row -2 * 120 / 100 is
  // -2, where rounding down would give -3.
  struct {
    LayoutRect child;
    int x, y, w, h;
  } children[] = {
      {{30, 60, 89, 79}, 20, 19, 72, 22},
      {{13, 42, 13, 42}, 0, 0, 1, 1},
      {{11, 30, 20, 35}, -2, -13, 12, 6},  // truncation towards zero
  };
  for (auto& c : children) {
    int x, y, w, h;
    ScaleChild(scaling, c.child, &x, &y, &w, &h);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

}  // namespace
