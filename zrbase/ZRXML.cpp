/*
 * Reads and writes a small XML tree of named nodes holding text, attributes and child nodes.
 * TZRXMLDocument::LoadFromString asks Reader where the root starts, past declarations, comments
 * and DTD blocks. Reader::Element then fills the root and, through Children, each nested node; any
 * failure leaves the document empty. Attributes are kept as "name=value" strings in
 * TZRXMLAttributes and children as owned nodes in TZRXMLNodes, and both are made on first access.
 * Writing walks the tree through TZRXMLNode::Write into one string and hands it to the stream in
 * pieces.
 */
#include "zrbase/ZRXML.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>";
constexpr std::string_view kLineBreak = "\r\n";

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool IsNameStart(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || (b >= 0xA1 && b <= 0xFE);
}

// Raised for an index outside 0..Count()-1. The UTF-8 literal is converted so that the message
// holds GBK bytes, like every Exception message.
[[noreturn]] void IndexError() { throw Exception(Utf8ToGbk("下标超界")); }

void WriteAll(TStream& stream, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // Pieces of at most 2^30 bytes keep each count within the int32_t that WriteBuffer takes.
    size_t n = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    stream.WriteBuffer(bytes.data() + done, static_cast<int32_t>(n));
    done += n;
  }
}

}  // namespace

// Replaces &, <, > and " with entities, and replaces the apostrophe only when escapeApostrophe is
// set. Every other byte is copied unchanged.
std::string XMLEscape(std::string_view s, bool escapeApostrophe) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (escapeApostrophe) {
          out += "&apos;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

std::string XMLUnescape(std::string_view s, size_t first, size_t last) {
  // First and Last are 1-based and inclusive; First is raised to 1 and Last is clamped to the
  // text. So XMLUnescape("a&lt;b", 0, 99) works on all six bytes and gives "a<b".
  if (first < 1) first = 1;
  last = std::min(last, s.size());
  if (first > last) return {};
  std::string_view in = s.substr(first - 1, last - first + 1);
  static constexpr struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    // Only the five listed entities are replaced; any other '&', such as "&#65;", is copied as a
    // plain byte. The output is not scanned again, so "&amp;lt;" gives "&lt;".
    if (in[i] == '&') {
      auto e = std::find_if(std::begin(kEntities), std::end(kEntities),
                            [&](const auto& x) { return in.substr(i, x.entity.size()) == x.entity; });
      if (e != std::end(kEntities)) {
        out += e->c;
        i += e->entity.size();
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

// ----------------------------------------------------------------- the reader

// Reads elements from one text. Positions are 0-based; npos is a failure.
class TZRXMLNode::Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Where the root element starts: the first "<" after any declaration,
  // comments and DTD blocks; npos when there is none.
  size_t RootStart() const {
    static constexpr std::string_view kBlocks[] = {"!DOCTYPE ", "!ELEMENT ", "!ATTLIST ", "!ENTITY ",
                                                   "!NOTATION "};
    size_t p = 0;
    for (;;) {
      // Each pass steps over one leading construct and searches again from its end. A declaration,
      // block or comment that never ends means there is no root.
      size_t lt = s_.find('<', p);
      if (lt == npos) return npos;
      if (At(lt + 1, "?xml")) {
        size_t end = s_.find("?>", lt + 5);
        if (end == npos) return npos;
        p = end + 2;
      } else if (std::any_of(std::begin(kBlocks), std::end(kBlocks), [&](auto w) { return At(lt + 1, w); })) {
        // Brackets nest: <!DOCTYPE a [<!ELEMENT a ANY>]> ends at the second ">".
        int depth = 1;
        size_t i = lt + 1;
        for (; i < s_.size(); ++i) {
          if (s_[i] == '<') ++depth;
          if (s_[i] == '>' && --depth == 0) break;
        }
        if (i >= s_.size()) return npos;
        p = i + 1;
      } else if (At(lt + 1, "!--")) {
        size_t end = s_.find("-->", lt + 4);
        if (end == npos) return npos;
        p = end + 3;
      } else {
        // Any other '<' is taken as the root's start tag.
        return lt;
      }
    }
  }

  // Reads one element at nesting level Depth into N, starting the search for
  // its start tag at P; returns the position after its end, or npos. Raises
  // EAbort for a malformed attribute list of N itself.
  size_t Element(TZRXMLNode& n, size_t p, int depth) const {
    // Nesting deeper than kMaxDepth reads as a failure, which Children treats as the end of the
    // child list.
    if (depth > kMaxDepth) return npos;

    // Start tag.
    size_t lt = NextTag(p);
    if (lt == npos) return npos;
    size_t gt = s_.find('>', lt);
    if (gt == npos) return npos;
    size_t b = lt + 1, e = gt;
    if (b >= e || !IsNameStart(s_[b])) return npos;
    // A '/' just before '>' marks an empty element. For <a x='1'/>, e steps back over the '/', the
    // name is "a", and the attributes are read from "x='1'".
    bool empty = s_[e - 1] == '/';
    if (empty) --e;
    while (e > b && IsSpace(s_[e - 1])) --e;
    size_t nameEnd = b;
    while (nameEnd < e && !IsSpace(s_[nameEnd])) ++nameEnd;
    n.Name = std::string(s_.substr(b, nameEnd - b));
    if (nameEnd < e) Attributes(n, nameEnd + 1, e);
    if (empty) return gt + 1;

    // Content: text, CDATA, child elements, or nothing.
    p = gt + 1;
    while (p < s_.size() && IsSpace(s_[p])) ++p;
    // Running out of text before any content or '<' means the element never closes.
    if (p >= s_.size()) return npos;
    if (s_[p] == '<') {
      if (p + 1 >= s_.size()) return npos;
      if (At(p + 1, "![CDATA[")) {
        size_t end = s_.find("]]>", p + 9);
        if (end == npos) return npos;
        // CDATA content is stored raw: neither unescaped nor trimmed.
        n.Text = std::string(s_.substr(p + 9, end - (p + 9)));
        p = end + 3;
      } else if (s_[p + 1] != '/') {
        // Children stops at the first position where no element reads. Normally that is this
        // element's own end tag, because '/' cannot start a name. If a child is malformed, the
        // end-tag check below meets that child's '<' instead, and this element fails too.
        p = Children(n, p, depth);
      }
    } else {
      size_t end = s_.find('<', p);
      if (end == npos) return npos;
      // Text runs to the next '<', loses its trailing whitespace and has its entities replaced, so
      // "a &amp; b  " gives "a & b".
      size_t textEnd = end;
      while (textEnd > p && IsSpace(s_[textEnd - 1])) --textEnd;
      n.Text = XMLUnescape(s_.substr(p, textEnd - p));
      p = end;
    }

    // End tag: "</" Name, optional whitespace, ">".
    lt = NextTag(p);
    // The end tag must come next, apart from comments, and its name must equal Name byte for byte.
    // So "</a >" closes <a>, but "</A>" does not.
    if (lt == npos || lt + 1 >= s_.size() || s_[lt + 1] != '/') return npos;
    gt = s_.find('>', lt);
    if (gt == npos) return npos;
    e = gt;
    while (e > lt + 2 && IsSpace(s_[e - 1])) --e;
    if (s_.substr(lt + 2, e - (lt + 2)) != n.Name) return npos;
    return gt + 1;
  }

 private:
  bool At(size_t p, std::string_view word) const {
    // Returns false, without comparing, when fewer than word.size() bytes remain from P.
    return p <= s_.size() && s_.size() - p >= word.size() && s_.compare(p, word.size(), word) == 0;
  }

  // The next "<" from P that does not open a comment; npos when none, or when
  // a comment does not end.
  size_t NextTag(size_t p) const {
    for (;;) {
      size_t lt = s_.find('<', p);
      if (lt == npos || !At(lt + 1, "!--")) return lt;
      size_t end = s_.find("-->", lt + 4);
      if (end == npos) return npos;
      p = end + 3;
    }
  }

  // Children of N from P until one does not read; the position after the
  // last complete one.
  size_t Children(TZRXMLNode& n, size_t p, int depth) const {
    for (;;) {
      // Each child is made with the parent's document and the parent as owner before it is read.
      // It is appended only after a complete read, so a failed attempt leaves no node behind.
      auto child = std::make_unique<TZRXMLNode>(n.document_, &n);
      size_t next;
      try {
        next = Element(*child, p, depth + 1);
      } catch (const std::exception&) {
        next = npos;
      }
      if (next == npos) return p;
      n.Nodes().Append(std::move(child));
      p = next;
    }
  }

  // name = "value" or name = 'value', separated by whitespace, within [P, End).
  void Attributes(TZRXMLNode& n, size_t p, size_t end) const {
    // The text is cut at End, so the searches for '=' and for the closing quote stay within the
    // start tag. A value whose quote does not close before End raises EAbort.
    std::string_view text = s_.substr(0, end);
    while (p < end) {
      while (p < end && IsSpace(text[p])) ++p;
      if (p >= end) break;
      size_t eq = text.find('=', p);
      if (eq == npos || eq == p) throw EAbort();
      size_t q = eq + 1;
      while (q < end && IsSpace(text[q])) ++q;
      if (q >= end || (text[q] != '"' && text[q] != '\'')) throw EAbort();
      // The value ends at the next copy of its own opening quote, so a="it's" keeps the
      // apostrophe.
      size_t close = text.find(text[q], q + 1);
      if (close == npos) throw EAbort();
      size_t nameEnd = eq;
      while (nameEnd > p && IsSpace(text[nameEnd - 1])) --nameEnd;
      n.Attributes().SetValue(text.substr(p, nameEnd - p), XMLUnescape(text.substr(q + 1, close - q - 1)));
      p = close + 1;
    }
  }

  std::string_view s_;
};

// ------------------------------------------------------------- the collections

std::string TZRXMLAttributes::Names(int i) const {
  if (i < 0 || i >= Count()) IndexError();
  const std::string& entry = entries_[i];
  // Entries are stored as "name=value", so the name is everything before the first '='.
  return entry.substr(0, entry.find('='));
}

std::string TZRXMLAttributes::Values(int i) const {
  if (i < 0 || i >= Count()) IndexError();
  const std::string& entry = entries_[i];
  size_t eq = entry.find('=');
  // An entry without '=' has an empty value.
  return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

std::string TZRXMLAttributes::Values(std::string_view name) const {
  // Names are matched with SameTextAscii, and the first match wins. A missing name and an empty
  // value both give an empty string.
  for (const std::string& entry : entries_.Lines()) {
    std::string_view e = entry;
    size_t eq = e.find('=');
    if (SameTextAscii(e.substr(0, eq), name)) return eq == npos ? std::string() : std::string(e.substr(eq + 1));
  }
  return {};
}

void TZRXMLAttributes::SetValue(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  // An entry whose name SameTextAscii matches is overwritten in place, so it keeps its position in
  // the written output. Otherwise the new entry goes last.
  for (int i = 0; i < entries_.Count(); ++i) {
    std::string_view e = entries_[i];
    if (SameTextAscii(e.substr(0, e.find('=')), name)) {
      entries_[i] = std::move(entry);
      return;
    }
  }
  entries_.Add(std::move(entry));
}

TZRXMLNode& TZRXMLNodes::Items(int i) const {
  if (i < 0 || i >= Count()) IndexError();
  return *items_[static_cast<size_t>(i)];
}

std::string TZRXMLNodes::Names(int i) const { return Items(i).Name; }
std::string TZRXMLNodes::Values(int i) const { return Items(i).Text; }

int TZRXMLNodes::IndexOf(std::string_view name) const {
  // Names are compared exactly, and the first child with the name wins.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->Name == name) return static_cast<int>(i);
  return -1;
}

std::string TZRXMLNodes::Values(std::string_view name) const { return GetValue(name, {}); }

std::string TZRXMLNodes::GetValue(std::string_view name, std::string_view defaultValue) const {
  int i = IndexOf(name);
  // A missing child gives defaultValue. A child that is present with empty text gives that empty
  // text, not the default.
  return i < 0 ? std::string(defaultValue) : items_[static_cast<size_t>(i)]->Text;
}

TZRXMLNode& TZRXMLNodes::Add(std::string name) {
  // The new node shares the owner's document and has the owner as parent. The caller gets a
  // reference to a node that the list owns.
  auto node = std::make_unique<TZRXMLNode>(Owner().Document(), &Owner());
  node->Name = std::move(name);
  items_.push_back(std::move(node));
  return *items_.back();
}

// ---------------------------------------------------------- objects and nodes

void TZRCustomXMLObject::LoadFromStream(TStream& stream) {
  constexpr int32_t kPiece = 64 * 1024;
  std::string data;
  // Reads 64 KiB pieces until Read returns 0 or less. A negative count adds nothing, so the bytes
  // already read are kept and loaded.
  for (;;) {
    size_t used = data.size();
    data.resize(used + kPiece);
    int32_t n = stream.Read(data.data() + used, kPiece);
    data.resize(used + static_cast<size_t>(std::max(n, 0)));
    if (n <= 0) break;
  }
  // An empty stream clears the object instead of being parsed.
  if (data.empty())
    Clear();
  else
    LoadFromString(data);
}

TZRXMLAttributes& TZRXMLNode::Attributes() {
  // Made on first access. A node whose attributes were never touched has attributes_ empty, and
  // Write then writes no attributes.
  if (!attributes_) attributes_ = std::make_unique<TZRXMLAttributes>(*this);
  return *attributes_;
}

TZRXMLNodes& TZRXMLNode::Nodes() {
  if (!nodes_) nodes_ = std::make_unique<TZRXMLNodes>(*this);
  return *nodes_;
}

void TZRXMLNode::Clear() {
  // Name is kept; the text, children and attributes go, and the children are freed with their
  // collection.
  Text.clear();
  nodes_.reset();
  attributes_.reset();
}

void TZRXMLNode::LoadFromString(std::string_view s) {
  Clear();
  // Only strings longer than three bytes are read, starting at byte 0, with no declaration
  // skipped. A failed read keeps whatever was filled in before it, and an EAbort from this node's
  // own attributes reaches the caller.
  if (s.size() > 3) Reader(s).Element(*this, 0, 1);
}

void TZRXMLNode::SaveToStream(TStream& stream) {
  std::string out;
  Write(out, 0, Formatted);
  WriteAll(stream, out);
}

void TZRXMLNode::Write(std::string& out, int depth, bool formatted) const {
  // Two spaces of indentation per level; formatted output also ends each element with CRLF.
  if (formatted) out.append(2 * static_cast<size_t>(depth), ' ');
  out += '<';
  out += Name;
  if (attributes_) {
    for (int i = 0; i < attributes_->Count(); ++i) {
      out += ' ';
      out += attributes_->Names(i);
      out += "=\"";
      // Values are always written in double quotes, with both quote characters escaped.
      out += XMLEscape(attributes_->Values(i), true);
      out += '"';
    }
  }
  // IsEmpty chooses the self-closing form and HasText chooses inline text. Otherwise the children
  // are written one level deeper.
  if (IsEmpty()) {
    out += " />";
  } else {
    out += '>';
    if (HasText()) {
      out += XMLEscape(Text, true);
    } else {
      if (formatted) out += kLineBreak;
      for (int i = 0; i < nodes_->Count(); ++i) nodes_->Items(i).Write(out, depth + 1, formatted);
      if (formatted) out.append(2 * static_cast<size_t>(depth), ' ');
    }
    out += "</";
    out += Name;
    out += '>';
  }
  if (formatted) out += kLineBreak;
}

TZRXMLNode& TZRXMLDocument::GetRoot() {
  if (!root_) {
    // A document that has never loaded gets a root named "Root" on first access, and SaveToStream
    // writes it.
    root_ = std::make_unique<TZRXMLNode>(this, nullptr);
    root_->Name = "Root";
  }
  return *root_;
}

void TZRXMLDocument::SaveToStream(TStream& stream) {
  std::string out(kDeclaration);
  if (Formatted) out += kLineBreak;
  GetRoot().Write(out, 0, Formatted);
  WriteAll(stream, out);
}

void TZRXMLDocument::LoadFromString(std::string_view s) {
  Clear();
  if (s.size() < 4) return;
  // The root is made before reading so that its children get this document.
  root_ = std::make_unique<TZRXMLNode>(this, nullptr);
  bool ok = false;
  try {
    TZRXMLNode::Reader reader(s);
    size_t start = reader.RootStart();
    // start + 3 < s.size() requires at least four bytes from the root's '<'. A missing root or a
    // failed Element leaves ok false.
    ok = start != npos && start + 3 < s.size() && reader.Element(*root_, start, 1) != npos;
  } catch (const std::exception&) {
    ok = false;  // a malformed document is an empty one, whatever the cause
  }
  if (!ok) Clear();
}
