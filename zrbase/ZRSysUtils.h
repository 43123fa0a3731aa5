// The run-time's exception classes and text conversion.
//
// Failures are exceptions with one base, Exception. Messages are byte strings
// in GBK (code page 936), the encoding of every library text; they are
// converted to UTF-8 only where they are shown (MessageUtf8). EAbort and its
// descendants are silent: top-level handlers swallow them without showing.
#pragma once

#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception {
 public:
  // `message` holds GBK bytes.
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  std::string MessageUtf8() const;
  // True for EAbort and its descendants: never shown to the user.
  virtual bool Silent() const noexcept { return false; }

 private:
  std::string message_;
};

// The silent abort: raised when an operation is abandoned; never shown.
class EAbort : public Exception {
 public:
  explicit EAbort(std::string message = "Operation aborted") : Exception(std::move(message)) {}
  bool Silent() const noexcept override { return true; }
};

// Misuse of an object (a forward-only stream asked to seek, ...).
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};

// A required object was not given.
class EInvalidPointer : public Exception {
 public:
  using Exception::Exception;
};

// An operation that the object's class does not implement.
class EAbstractError : public Exception {
 public:
  EAbstractError() : Exception("Abstract Error") {}
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};

// A read that could not obtain the bytes asked for ("Stream read error").
class EReadError : public EStreamError {
 public:
  EReadError() : EStreamError("Stream read error") {}
};

// A write that could not place every byte ("Stream write error").
class EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError("Stream write error") {}
};

class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A file that cannot be created; the message names the file and the reason.
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// A file that cannot be opened; the message names the file and the reason.
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};

// GBK (code page 936) <-> UTF-8. Bytes that do not convert become U+FFFD in
// UTF-8 and "?" in GBK; neither direction fails.
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);
// UTF-16 (host order) <-> GBK: the same as through UTF-8
// (Utf8ToGbk(Utf16ToUtf8(text)), Utf8ToUtf16(GbkToUtf8(gbk))), in one pass.
std::string Utf16ToGbk(std::u16string_view text);
std::u16string GbkToUtf16(std::string_view gbk);
// The GBK conversions run through tables filled from the system's converter
// on first need, and hand any text the tables do not cover to the converter
// whole, so the result is the converter's. UseGbkTables(false) sends every
// text to the converter (tests compare the two; any thread); returns the
// previous setting.
bool UseGbkTables(bool use);
// UTF-8 -> GBK without replacement: false (Gbk unspecified) when Utf8 holds
// a character that GBK lacks or is not valid UTF-8, so that such a text can
// be refused rather than sent with "?" in its place.
bool Utf8ToGbkExact(std::string_view utf8, std::string& gbk);

// The blanks Trim drops by default: space, tab, CR, LF, form feed and
// vertical tab.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n\f\v";
// The space and every ASCII control character (bytes 0 to 32): what may
// surround a typed or a read text besides its words.
inline constexpr std::string_view kSpaceAndControls{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F ",
    33};

// Text without the bytes of Blanks at either end (a view into Text).
std::string_view Trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

// UTF-16 (host order) <-> UTF-8. Unpaired surrogates and malformed UTF-8
// become U+FFFD; neither direction fails.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view utf8);
