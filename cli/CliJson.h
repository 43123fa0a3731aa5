// JSON lines for the command-line client: one object per line, written in
// one piece, so a script can read the output line by line.
//
// Texts handed to the writer are UTF-8; wire and settings texts are GBK and
// go through Gbk() first. Bytes that are not valid UTF-8 become U+FFFD, so
// every line is valid JSON whatever the input held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text as a JSON string literal, quotes included: '"' and '\' escaped, the
// controls below 0x20 as \b \f \n \r \t or \u00XX, DEL as \u007f, malformed
// UTF-8 replaced by U+FFFD (one per maximal invalid subpart).
std::string JsonQuote(std::string_view utf8);

// Builds one JSON object: fields in the order they are added.
class TJsonObject {
 public:
  TJsonObject& Str(std::string_view key, std::string_view utf8);
  // A GBK text, converted to UTF-8.
  TJsonObject& Gbk(std::string_view key, std::string_view gbk);
  TJsonObject& Int(std::string_view key, int64_t value);
  TJsonObject& Bool(std::string_view key, bool value);
  TJsonObject& Null(std::string_view key);
  TJsonObject& StrList(std::string_view key, const std::vector<std::string>& utf8);
  // A value already in JSON form (a nested object's Text()).
  TJsonObject& Raw(std::string_view key, std::string_view json);

  // "{...}" without a line end.
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};
