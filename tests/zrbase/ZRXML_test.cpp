/*
 * Tests the XML document and node classes on whole texts. Each input is loaded, saved again and
 * compared, so the parsing rules show in what survives the round trip. Reload is the common path:
 * it loads a string, checks that the save begins with the fixed gb2312 declaration, and returns
 * the rest, or "" when loading left no root. A document whose load fails anywhere is left without
 * a root, while a lone node keeps what it parsed. Further tests cover child and attribute lookups,
 * the nesting limit, formatted output, streams, files and the escape helpers.
 */
#include "zrbase/ZRXML.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zrbase/ZRStream.h"

namespace {

// Every save starts with this declaration, whatever encoding the loaded text declared.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>";

std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

// What a document saves unformatted after loading Text ("" when it ends empty).
std::string Reload(std::string_view text) {
  TZRXMLDocument doc;
  doc.LoadFromString(text);
  // Returning here keeps SaveToString from creating the default Root node on an empty document.
  if (!doc.Root()) return "";
  std::string saved = doc.SaveToString();
  EXPECT_EQ(saved.substr(0, kDecl.size()), kDecl);
  return saved.substr(kDecl.size());
}

// Nested(2) gives "<a><a>x</a></a>".
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  s += "x";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

}  // namespace

TEST(TZRXMLDocument, ReadsAndRewritesDocuments) {
  struct Case {
    const char* what;
    std::string text;
    std::string saved;  // unformatted, without the declaration; "" = empty document
  };
  // Text around or between children is dropped, while text followed by an element refuses the
  // whole document. CDATA and numeric references are kept literally and escaped again on save. A
  // repeated attribute name, compared without case, keeps its first position but takes the last
  // spelling and value.
  const Case cases[] = {
      {"under 4 bytes", "x", ""},
      {"empty element", "<a/>", "<a />"},
      {"empty element with blank", "<a  />", "<a />"},
      {"only whitespace content", "<a>   </a>", "<a />"},
      {"no content", "<a></a>", "<a />"},
      {"text trimmed and unescaped", "<a> x &amp; y </a>", "<a>x &amp; y</a>"},
      {"CDATA kept as it is", "<a><![CDATA[<b>&amp;]]></a>", "<a>&lt;b&gt;&amp;amp;</a>"},
      {"numeric reference kept", "<a>&#65;</a>", "<a>&amp;#65;</a>"},
      {"children", "<a><b>1</b><c/></a>", "<a><b>1</b><c /></a>"},
      {"bytes between children lost", "<a>\r\n <b>1</b> junk\t<c/>\r\n</a>", "<a><b>1</b><c /></a>"},
      {"end tag with trailing blank", "<a>t</a >", "<a>t</a>"},
      {"GBK names and text", "<" + Gbk("会员") + ">" + Gbk("是") + "</" + Gbk("会员") + ">",
       "<" + Gbk("会员") + ">" + Gbk("是") + "</" + Gbk("会员") + ">"},
      {"text then element", "<a>t<b/></a>", ""},
      {"end tag case", "<A></a>", ""},
      {"unclosed child", "<a><b></a>", ""},
      {"no end tag", "<a>text", ""},
      {"start tag only", "<a>", ""},
      {"name must start with a letter", "<1a/>", ""},
      {"declaration before root", "<?xml version='1.0'?><a/>", "<a />"},
      {"comment before root", "<!-- note --><a/>", "<a />"},
      {"nested DOCTYPE block", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", "<a />"},
      {"ATTLIST block", "<!ATTLIST a x CDATA #IMPLIED><a/>", "<a />"},
      {"other processing instruction", "<?pi x?><a/>", ""},
      {"unterminated comment", "<!-- x <a/>", ""},
      {"unterminated DOCTYPE", "<!DOCTYPE a [<!ELEMENT a ANY>]<a/>", ""},
      {"unterminated CDATA", "<a><![CDATA[x</a>", ""},
      {"comment inside content", "<a><!-- c --><b/></a>", "<a><b /></a>"},
      {"comment as the only content", "<a><!-- c --></a>", "<a />"},
      {"comment after text", "<a>t<!-- c --></a>", "<a>t</a>"},
      {"anything after the root ignored", "<a/> trailing <b", "<a />"},
      {"root at the very end", "xxxx<a/", ""},
      {"attributes in both quotes", "<a x='1' y=\"it's\" z='say \"hi\"'/>",
       "<a x=\"1\" y=\"it&apos;s\" z=\"say &quot;hi&quot;\" />"},
      {"attribute spacing", "<a x = '1'\ty\r\n=\"2\"></a>", "<a x=\"1\" y=\"2\" />"},
      {"attribute unescaped", "<a x='&lt;&amp;'/>", "<a x=\"&lt;&amp;\" />"},
      {"same attribute twice", "<a X='1' y='2' x='3'/>", "<a x=\"3\" y=\"2\" />"},
      {"attribute without quotes", "<a x=1/>", ""},
      {"attribute without value", "<a x/>", ""},
      {"attribute without name", "<a ='1'/>", ""},
      {"attribute unclosed", "<a x='1/>", ""},
      {"bad attribute in a child", "<a><b x=1/></a>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Reload(c.text), c.saved);
  }
}

TEST(TZRXMLDocument, EmptyDocumentSavesARootNode) {
  TZRXMLDocument doc;
  doc.LoadFromString("x");
  EXPECT_EQ(doc.Root(), nullptr);
  // Saving an empty document calls GetRoot, which creates a root named Root, so Root() is no
  // longer null afterwards.
  EXPECT_EQ(doc.SaveToString(), kDecl + "<Root />");
  ASSERT_NE(doc.Root(), nullptr);  // GetRoot made it
  EXPECT_EQ(doc.Root()->Name, "Root");
  EXPECT_EQ(doc.Root()->Document(), &doc);
  EXPECT_EQ(doc.Root()->Parent(), nullptr);

  // Loading again replaces the created root.
  doc.LoadFromString("<a/>");
  EXPECT_EQ(doc.SaveToString(), kDecl + "<a />");
}

TEST(TZRXMLDocument, GivesTextsAndChildren) {
  TZRXMLDocument doc;
  doc.LoadFromString("<?xml version=\"1.0\"?>\r\n<member>\r\n  <url>http://a/?x=1&amp;y=2</url>\r\n"
                     "  <vip> " + Gbk("是") + " </vip>\r\n</member>\r\n");
  ASSERT_NE(doc.Root(), nullptr);
  TZRXMLNode& root = doc.GetRoot();
  EXPECT_EQ(root.Name, "member");
  EXPECT_FALSE(root.HasText());
  ASSERT_TRUE(root.HasNodes());
  TZRXMLNodes& nodes = root.Nodes();
  ASSERT_EQ(nodes.Count(), 2);
  EXPECT_EQ(nodes.Names(0), "url");
  EXPECT_EQ(nodes.Values(0), "http://a/?x=1&y=2");
  EXPECT_EQ(nodes.GetValue("vip", ""), Gbk("是"));
  EXPECT_EQ(nodes.Values("vip"), Gbk("是"));
  // Child names match with case, while attribute names elsewhere match without it.
  EXPECT_EQ(nodes.GetValue("VIP", "none"), "none");  // child names match with case
  EXPECT_EQ(nodes.IndexOf("vip"), 1);
  EXPECT_EQ(nodes.IndexOf("Vip"), -1);
  EXPECT_EQ(nodes.Items(1).Parent(), &root);
  EXPECT_EQ(nodes.Items(1).Document(), &doc);
  EXPECT_EQ(nodes.Values("missing"), "");
  // An index past the last child raises an Exception with a GBK message.
  try {
    nodes.Items(2);
    ADD_FAILURE() << "no error for a bad index";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Gbk("下标超界"));
  }
}

// kMaxDepth levels load. One more level, or 100000, is refused and leaves no root, and 100000
// unclosed start tags are refused as well.
TEST(TZRXMLDocument, BoundsTheNestingDepth) {
  EXPECT_EQ(Reload(Nested(TZRXMLNode::kMaxDepth)), Nested(TZRXMLNode::kMaxDepth));
  EXPECT_EQ(Reload(Nested(TZRXMLNode::kMaxDepth + 1)), "");
  EXPECT_EQ(Reload(Nested(100000)), "");  // hostile input: refused, not a stack overflow
  std::string unclosed;
  for (int i = 0; i < 100000; ++i) unclosed += "<a>";
  EXPECT_EQ(Reload(unclosed), "");
}

TEST(TZRXMLDocument, WritesFormattedDocuments) {
  TZRXMLDocument doc;
  doc.Formatted = true;
  TZRXMLNode& root = doc.GetRoot();
  root.Name = "r";
  root.Attributes().SetValue("v", "1<2");
  root.Nodes().Add("t").Text = "x & 'y'";
  TZRXMLNode& list = root.Nodes().Add("list");
  list.Nodes().Add("e");
  list.Nodes().Add("e").Attributes().SetValue("k", "\"");
  // Formatted output puts each element on its own CRLF line, indents two spaces per level, and
  // escapes the apostrophe in text as well as in attributes.
  EXPECT_EQ(doc.SaveToString(), kDecl + "\r\n"
                                "<r v=\"1&lt;2\">\r\n"
                                "  <t>x &amp; &apos;y&apos;</t>\r\n"
                                "  <list>\r\n"
                                "    <e />\r\n"
                                "    <e k=\"&quot;\" />\r\n"
                                "  </list>\r\n"
                                "</r>\r\n");

  // Formatting is only whitespace to the reader.
  TZRXMLDocument back;
  // Reading the formatted text back and saving it unformatted gives the same bytes as the original
  // saved unformatted, so line breaks and indents are read as ignorable whitespace.
  back.LoadFromString(doc.SaveToString());
  doc.Formatted = false;
  EXPECT_EQ(back.SaveToString(), doc.SaveToString());

  // A node given both text and children writes its text only.
  list.Text = "only";
  // The list node now holds "only" as well as its two children, and only the text is written.
  EXPECT_EQ(doc.SaveToString(), kDecl + "<r v=\"1&lt;2\"><t>x &amp; &apos;y&apos;</t><list>only</list></r>");
}

TEST(TZRXMLDocument, LoadsFromStreamsAndFiles) {
  TZRXMLDocument doc;
  std::string text = "junk<a>1</a>";
  TZRReadOnlyMemoryStream ms(text);
  ms.SetPosition(4);
  // LoadFromStream starts at the current position, here 4, which skips the leading junk. The
  // second call finds nothing left and clears the root.
  doc.LoadFromStream(ms);
  ASSERT_NE(doc.Root(), nullptr);
  EXPECT_EQ(doc.Root()->Text, "1");

  doc.LoadFromStream(ms);  // nothing left: cleared
  EXPECT_EQ(doc.Root(), nullptr);

  std::string pattern = (std::filesystem::temp_directory_path() / "zrxml-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern names the created directory, which is removed
  // at the end.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string file = pattern + "/doc.xml";
  doc.LoadFromString("<a><b>2</b></a>");
  doc.SaveToFile(file);
  TZRXMLDocument back;
  back.LoadFromFile(file);
  ASSERT_NE(back.Root(), nullptr);
  EXPECT_EQ(back.Root()->Nodes().Values("b"), "2");
  std::filesystem::remove_all(pattern);
}

TEST(TZRXMLNode, LoadsOneElement) {
  TZRXMLNode node(nullptr, nullptr);
  // A node with no document or parent loads a single element. The attribute lookup 'K' finds 'k'.
  node.LoadFromString("<a k='v'><b>1</b></a>");
  EXPECT_EQ(node.Name, "a");
  EXPECT_EQ(node.Attributes().Values("K"), "v");
  EXPECT_EQ(node.Nodes().Values("b"), "1");
  EXPECT_EQ(node.SaveToString(), "<a k=\"v\"><b>1</b></a>");

  // No declaration is looked for, and a malformed element is kept as far as it went.
  node.LoadFromString("<a><b>1</b><c>2</c>");
  EXPECT_EQ(node.Nodes().Count(), 2);
  // The declaration is taken for no element, so the node keeps the name a and has no attributes.
  node.LoadFromString("<?xml version='1.0'?><a/>");
  EXPECT_EQ(node.Name, "a");  // the name is kept from before
  EXPECT_FALSE(node.HasAttributes());

  // A malformed attribute list is the one error raised.
  EXPECT_THROW(node.LoadFromString("<a x=1/>"), EAbort);
  EXPECT_NO_THROW(node.LoadFromString("<a><b x=1/></a>"));

  node.Text = "t";
  node.Nodes().Add("c");
  // Clear empties the text and children but keeps Name.
  node.Clear();
  EXPECT_EQ(node.Name, "a");
  EXPECT_TRUE(node.IsEmpty());
}

TEST(TZRXMLNode, TestsNeverCreateCollections) {
  TZRXMLNode node(nullptr, nullptr);
  EXPECT_TRUE(node.IsEmpty());
  EXPECT_FALSE(node.HasAttributes());
  EXPECT_FALSE(node.HasNodes());
  // Attributes() creates an empty collection, yet HasAttributes stays false while it has no
  // entries. SetValue with 'Key' and then 'key' keeps one entry under the later spelling.
  EXPECT_EQ(node.Attributes().Count(), 0);  // created empty on access
  EXPECT_FALSE(node.HasAttributes());
  node.Attributes().SetValue("Key", "1");
  node.Attributes().SetValue("key", "a=b");
  EXPECT_EQ(node.Attributes().Count(), 1);
  EXPECT_EQ(node.Attributes().Names(0), "key");
  EXPECT_EQ(node.Attributes().Values(0), "a=b");
  EXPECT_EQ(node.Attributes().Values("KEY"), "a=b");
  EXPECT_EQ(node.Attributes().Values("other"), "");
  EXPECT_THROW(node.Attributes().Names(1), Exception);
  node.Text = "x";
  EXPECT_TRUE(node.HasText());
  EXPECT_FALSE(node.IsEmpty());
}

TEST(XMLText, EscapesAndUnescapes) {
  EXPECT_EQ(XMLEscape("a&b<c>d\"e'f", true), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // The second argument chooses whether the apostrophe is escaped. GBK bytes pass through
  // unchanged.
  EXPECT_EQ(XMLEscape("a&b<c>d\"e'f", false), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(XMLEscape(Gbk("中文"), true), Gbk("中文"));
  struct Case {
    std::string s;
    size_t first, last;
    std::string expected;
  };
  // Positions are 1-based and inclusive, and only the five named entities are decoded, with exact
  // case and a closing semicolon. Decoding runs in one pass, so "&amp;amp;" becomes "&amp;". A
  // range that cuts an entity leaves it as it is, first above last gives "", and first 0 acts like
  // 1.
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", 1, 100, "&<>\"'"},
      {"&AMP; &amp &#65; & &x;", 1, 100, "&AMP; &amp &#65; & &x;"},
      {"&amp;amp;", 1, 100, "&amp;"},
      {"x&lt;y", 2, 5, "<"},  // bytes 2..5: "&lt;"
      {"x&lt;y", 2, 4, "&lt"},
      {"abc", 3, 2, ""},
      {"abc", 0, 1, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(XMLUnescape(c.s, c.first, c.last), c.expected);
  }
}
