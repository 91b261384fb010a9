/*
 * Checks the conversions between plain text and HTML in both directions, then the building and
 * encoding of a whole HTML document. The helpers size their buffers with HtmlBufferSize of the
 * source text, because the functions write grown text into memory the caller supplies.
 * BuildHtmlDocument returns where the charset name stands, or -1 without one, and
 * EncodeHtmlDocument needs that offset to choose between converting and copying.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "sfx/html_text.h"

namespace {

const std::string kStyle = "<style>body{font-family:\"Arial\";font-size:12;}</style>";
// Expected only when the utf8 argument is true; the returned offset then points at the "utf-8"
// inside it.
const std::string kHead = "<head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head>";

// The slash must follow '<' directly, and the '>' must come soon: with seventeen x's at positions
// 2 to 18 it stands at 19 and counts, with eighteen it stands at 20 and does not.
TEST(HasClosingTag, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"<p>a</p>", true},
      {"a</", false},
      {"< /p>", false},
      {"a < b > c", false},
      {"</" + std::string(17, 'x') + ">", true},  // '>' at the 19th position after '<'
      {"</" + std::string(18, 'x') + ">", false},
      {"</>", true},
      {"plain text\r\n\r\nmore", false},
  };
  for (auto& c : cases) EXPECT_EQ(HasClosingTag(c.first.c_str()), c.second) << c.first;
}

std::string ToHtml(const std::string& text) {
  // PlainToHtml works in place, so the buffer must have room for the grown result before the call,
  // not just for the text copied in.
  std::vector<char> buffer(HtmlBufferSize(text.c_str()));
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  PlainToHtml(buffer.data());
  return buffer.data();
}

TEST(PlainToHtml, Table) {
  // A run of n "\r\n" pairs becomes n - 1 <br> tags, so a single one stays as it is. The first
  // space of a run stays and the others turn into &nbsp;. A bare "\n" is not counted as a line
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\n\r\nb", "a<br>b"},
      {"a\r\nb", "a\r\nb"},
      {"a\r\n\r\n\r\nb", "a<br><br>b"},
      {"a\r\n\r\n\r\n\r\nb", "a<br><br><br>b"},
      {"a  b", "a &nbsp;b"},
      {"a   b", "a &nbsp;&nbsp;b"},
      {" x", " x"},
      {"", ""},
      {"\r\n\r\n", "<br>"},
      {"a\n\nb", "a\n\nb"},
  };
  for (auto& c : cases) EXPECT_EQ(ToHtml(c.first), kStyle + c.second) << c.first;
}

TEST(PlainToHtml, WorstCasesFitTheBuffer) {
  // 3000 spaces grow to 1 + 2999 * 6 = 17995 characters behind the style block, six times the
  // input.
  EXPECT_EQ(ToHtml(std::string(3000, ' ')), kStyle + " " + [] {
              std::string s;
              for (int i = 0; i < 2999; i++) s += "&nbsp;";
              return s;
            }());
  std::string ends;
  for (int i = 0; i < 1000; i++) ends += "\r\n";
  EXPECT_EQ(ToHtml("x" + ends + "y"), kStyle + "x" + [] {
              std::string s;
              for (int i = 0; i < 999; i++) s += "<br>";
              return s;
            }() + "y");
}

std::string ToPlain(const std::string& text) {
  // The result is heap memory owned by the caller, so it is copied before it is freed. The
  // "<null>" text keeps a null result apart from an empty one.
  char* plain = HtmlToPlain(text.c_str());
  std::string result = plain ? plain : "<null>";
  Free(plain);
  return result;
}

TEST(HtmlToPlain, Table) {
  // Many rows end in a stray </b> because line ends and entities are changed only in text with a
  // closing tag; "plain\r\ntext" shows the other case. Runs of spaces shrink and an unclosed tag
  // is dropped even without one. In "a &amp; b" the entity is removed and the two spaces around it
  // become one.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>a</p>b", "a\r\n\r\nb"},
      {"<P>a</P>b", "a\r\n\r\nb"},
      {"a<br>b</b>", "a\r\nb"},
      {"a<BR>b</b>", "a\r\nb"},
      {"<style>x{}</style>y</b>", "y"},
      {"<STYLE>x{}</Style>y</b>", "y"},
      {"<style>never closed", ""},
      {"line1\r\nline2</b>", "line1 line2"},
      {"a \r\nb</b>", "a b"},
      {"a &amp; b</b>", "a b"},
      {"a&b c</b>", "a&b c"},  // no ';' within 20 characters
      {"a   b", "a b"},
      {"plain\r\ntext", "plain\r\ntext"},
      {"plain &amp; text", "plain &amp; text"},
      {"<b>bold</b>", "bold"},
      {"unclosed <tag", "unclosed "},
  };
  for (auto& c : cases) EXPECT_EQ(ToPlain(c.first), c.second) << c.first;
}

std::string Document(const std::string& text, bool utf8, int* offset) {
  std::vector<char> out(HtmlBufferSize(text.c_str()));
  *offset = BuildHtmlDocument(text.c_str(), utf8, out.data());
  return out.data();
}

TEST(BuildHtmlDocument, Forms) {
  int offset;
  std::string doc = Document("<p>x</p>", true, &offset);
  EXPECT_EQ(doc, "<html>" + kHead + "<p>x</p></html>");
  ASSERT_GE(offset, 0);
  EXPECT_EQ(doc.substr(offset, 5), "utf-8");

  doc = Document("<p>x</p>", false, &offset);
  EXPECT_EQ(doc, "<html><p>x</p></html>");
  EXPECT_EQ(offset, -1);

  // The source's own <html> tags are not doubled: leading spaces go, and the opening tag comes out
  // once in lower case.
  doc = Document("  <HTML><body><b>x</b></body></html>", false, &offset);
  EXPECT_EQ(doc, "<html><body><b>x</b></body></html>");

  // Plain text: the whole document goes through the plain-text conversion.
  doc = Document("a\r\n\r\nb  c", true, &offset);
  // The style block lands in front of <html>, so the returned offset has to include its length;
  // the next check would miss "utf-8" otherwise.
  EXPECT_EQ(doc, kStyle + "<html>" + kHead + "a<br>b &nbsp;c</html>");
  EXPECT_EQ(doc.substr(offset, 5), "utf-8");
}

TEST(BuildHtmlDocument, FallbackRenderingOfAPlainText) {
  int offset;
  std::string doc = Document("one\r\ntwo\r\n\r\nthree", false, &offset);
  // The double line end was built as <br> and the single one was left alone. Since the document
  // now has a closing tag, the way back turns the single one into a space and the <br> into a line
  // end.
  EXPECT_EQ(ToPlain(doc), "one two\r\nthree");
}

TEST(BuildHtmlDocument, LargePlainTextsFit) {
  std::string text;
  // Six characters grow to eleven: a space, &nbsp; and one <br>.
  for (int i = 0; i < 500; i++) text += "  \r\n\r\n";
  int offset;
  std::string doc = Document(text, true, &offset);
  EXPECT_EQ(doc.substr(0, kStyle.size()), kStyle);
  EXPECT_EQ(doc.substr(doc.size() - 7), "</html>");
  EXPECT_EQ(doc.substr(offset, 5), "utf-8");
}

TEST(EncodeHtmlDocument, Utf8WithByteOrderMark) {
#ifdef _WIN32
  const std::string text = "<p>caf\xe9</p>";  // the ANSI code page 1252
#else
  const std::string text = "<p>caf\xc3\xa9</p>";  // narrow text is UTF-8 here
#endif
  std::vector<char> doc(HtmlBufferSize(text.c_str()));
  int offset = BuildHtmlDocument(text.c_str(), true, doc.data());
  std::vector<char> block(HtmlBufferSize(text.c_str()), 0);
  ASSERT_TRUE(EncodeHtmlDocument(doc.data(), offset, block.data(), block.size()));
  // The byte order mark adds three bytes in front, and the accented letter must come out as the
  // same two UTF-8 bytes whatever narrow encoding it started from.
  EXPECT_EQ(std::string(block.data()), "\xef\xbb\xbf<html>" + kHead + "<p>caf\xc3\xa9</p></html>");
}

TEST(EncodeHtmlDocument, FailedConversionDisablesTheCharset) {
  const std::string text = "<p>" + std::string(40, 'x') + "</p>";
  std::vector<char> doc(HtmlBufferSize(text.c_str()));
  int offset = BuildHtmlDocument(text.c_str(), true, doc.data());
  std::string built = doc.data();
  std::vector<char> block(60, 0);  // too small for the converted document
  ASSERT_TRUE(EncodeHtmlDocument(doc.data(), offset, block.data(), block.size()));
  std::string expected = built;
  // A failed conversion still counts as success. The charset name becomes "_tf-8" in the source
  // document itself, so the unconverted text is not announced as UTF-8, and 59 characters plus the
  // terminator are copied into the 60-byte block.
  expected[offset] = '_';
  EXPECT_EQ(std::string(doc.data()), expected);
  EXPECT_EQ(std::string(block.data()), expected.substr(0, 59));
}

TEST(EncodeHtmlDocument, WithoutHeaderTheDocumentIsCopied) {
  std::vector<char> doc(300);
  // The offset is -1 here, which means no conversion and no byte order mark.
  int offset = BuildHtmlDocument("<p>x</p>", false, doc.data());
  std::vector<char> block(300, 0);
  ASSERT_TRUE(EncodeHtmlDocument(doc.data(), offset, block.data(), block.size()));
  EXPECT_STREQ(block.data(), "<html><p>x</p></html>");
}

}  // namespace
