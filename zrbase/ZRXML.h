// A small XML reader and writer over byte strings.
//
// Element names, attribute values and texts are kept exactly as the bytes of
// the document (GBK in this program); no character set is converted and the
// encoding named in a declaration is not read. An element holds either text
// or child elements, never both: the reader never produces both and the
// writer writes only the text of a node given both.
//
// Documents and nodes are preservable objects: they load from and save to a
// string, a stream or a file with the operations of ZRData.h. A malformed
// document never raises from the document's loads (it ends empty); elements
// nested deeper than TZRXMLNode::kMaxDepth make a document malformed.
//
// Objects are used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zrbase/ZRClasses.h"
#include "zrbase/ZRData.h"

// S with "&" "<" ">" and the double quote replaced by their entities, and the
// apostrophe too when EscapeApostrophe is set.
std::string XMLEscape(std::string_view s, bool escapeApostrophe);

// Bytes First..Last of S (1-based, inclusive; clipped to S) with the five
// entities &amp; &lt; &gt; &quot; &apos; (exact lower case) replaced. Any
// other "&", numeric references included, is kept as it is.
std::string XMLUnescape(std::string_view s, size_t first, size_t last);
inline std::string XMLUnescape(std::string_view s) { return XMLUnescape(s, 1, s.size()); }

class TZRXMLDocument;
class TZRXMLNode;

// Common base of document and node. Files are read straight from the file
// stream; LoadFromStream reads every byte from the stream's position to its
// end and passes them to LoadFromString, or clears when none remain.
class TZRCustomXMLObject : public TZRAbstractPreservableObject {
 public:
  // Whether saving breaks lines (CR LF) and indents two spaces per level.
  // False when created; nothing in this unit changes it.
  bool Formatted = false;

  bool UseReadCache() const override { return false; }
  void LoadFromStream(TStream& stream) override;
};

// The collections of one element.
class TZRXMLList {
 public:
  explicit TZRXMLList(TZRXMLNode& owner) : owner_(owner) {}
  TZRXMLList(const TZRXMLList&) = delete;
  TZRXMLList& operator=(const TZRXMLList&) = delete;
  virtual ~TZRXMLList() = default;

  TZRXMLNode& Owner() const { return owner_; }
  virtual int Count() const = 0;
  // Index I from 0; out of range raises "下标超界".
  virtual std::string Names(int i) const = 0;
  virtual std::string Values(int i) const = 0;
  // Empty when there is no such entry.
  virtual std::string Values(std::string_view name) const = 0;

 private:
  TZRXMLNode& owner_;
};

// The attributes of one element in the order they were set, as entries
// "name=value". Names match ignoring ASCII letter case.
class TZRXMLAttributes : public TZRXMLList {
 public:
  using TZRXMLList::TZRXMLList;
  int Count() const override { return entries_.Count(); }
  std::string Names(int i) const override;   // up to the first "="
  std::string Values(int i) const override;  // after the first "="
  std::string Values(std::string_view name) const override;
  // Replaces the first entry of that name (taking the new spelling of the
  // name) or appends one.
  void SetValue(std::string_view name, std::string_view value);

 private:
  TStringList entries_;
};

// The child elements of one element, owned.
class TZRXMLNodes : public TZRXMLList {
 public:
  using TZRXMLList::TZRXMLList;
  int Count() const override { return static_cast<int>(items_.size()); }
  TZRXMLNode& Items(int i) const;
  std::string Names(int i) const override;   // the child's Name
  std::string Values(int i) const override;  // the child's Text
  // The first child of exactly that Name (case matters), or -1.
  int IndexOf(std::string_view name) const;
  std::string Values(std::string_view name) const override;
  std::string GetValue(std::string_view name, std::string_view defaultValue) const;
  // Appends a new child of that name (document and parent of the owner).
  TZRXMLNode& Add(std::string name);

 private:
  friend class TZRXMLNode;
  void Append(std::unique_ptr<TZRXMLNode> node) { items_.push_back(std::move(node)); }
  std::vector<std::unique_ptr<TZRXMLNode>> items_;
};

// One element. Destroying a node does not remove it from its parent's Nodes.
class TZRXMLNode : public TZRCustomXMLObject {
 public:
  // Elements nested deeper than this (the root is level 1) are refused, so
  // that hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 256;

  TZRXMLNode(TZRXMLDocument* document, TZRXMLNode* parent) : document_(document), parent_(parent) {}

  std::string Name;
  std::string Text;  // unescaped

  TZRXMLDocument* Document() const { return document_; }
  TZRXMLNode* Parent() const { return parent_; }
  // Created empty on first access.
  TZRXMLAttributes& Attributes();
  TZRXMLNodes& Nodes();

  bool HasText() const { return !Text.empty(); }
  bool HasAttributes() const { return attributes_ && attributes_->Count() > 0; }
  bool HasNodes() const { return nodes_ && nodes_->Count() > 0; }
  bool IsEmpty() const { return !HasText() && !HasNodes(); }

  // Writes the element at depth 0 with the node's own Formatted, without a
  // declaration.
  void SaveToStream(TStream& stream) override;
  // Clears, then reads one element from the first byte when S has more than
  // 3 bytes. The outcome is not reported: a malformed element leaves the node
  // partly filled, except that a malformed attribute list raises EAbort.
  void LoadFromString(std::string_view s) override;
  // Empties Text and frees Nodes and Attributes; Name is kept.
  void Clear() override;

 private:
  friend class TZRXMLDocument;
  class Reader;
  // Appends the element at depth Depth (two spaces each when Formatted).
  void Write(std::string& out, int depth, bool formatted) const;

  TZRXMLDocument* document_;
  TZRXMLNode* parent_;
  std::unique_ptr<TZRXMLAttributes> attributes_;
  std::unique_ptr<TZRXMLNodes> nodes_;
};

// A document: one root element, owned.
class TZRXMLDocument : public TZRCustomXMLObject {
 public:
  // The root, or null when the document is empty.
  TZRXMLNode* Root() const { return root_.get(); }
  // The root; an empty document first gets a new node "Root".
  TZRXMLNode& GetRoot();

  // The declaration <?xml version="1.0" encoding="gb2312" ?> (then CR LF when
  // Formatted), then GetRoot() at depth 0.
  void SaveToStream(TStream& stream) override;
  // Never raises: a malformed text, or one shorter than 4 bytes, leaves the
  // document empty. Before the root, a declaration, comments and
  // DOCTYPE/ELEMENT/ATTLIST/ENTITY/NOTATION blocks are passed over; anything
  // after the root's end tag is ignored.
  void LoadFromString(std::string_view s) override;
  // Frees the root.
  void Clear() override { root_.reset(); }

 private:
  std::unique_ptr<TZRXMLNode> root_;
};
