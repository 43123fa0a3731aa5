// The identity look-up service's side of the wire, shared by the client and
// the local exchange: the request paths, the request digest, the reply's
// outcome codes and the check character of an identity number.
//
// Requests are HTTP form posts (GBK values) carrying the user name and a
// request digest; replies are short GBK texts of lines (CR, LF or CR LF):
//   line 1  "OK" when the service took the request, else an error text
//   line 2  the outcome: "01" no such number, "02" the name does not match
//           (charged), "03" number and name match (charged)
//   line 3  for "03": a number greater than 0 when a photograph is on record
// The service takes a check only from a user who is logged in on the message
// server from the same address; otherwise line 1 is an error text.
// The photograph is a JPEG under kPhotoPath + "?id=" + the number +
// "&username=" + the user name (both url-encoded): it goes only to the user
// whose check matched the number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace IdCheckWire {

inline constexpr const char* kIdentityPath = "/sms/QueryIdCardForSoftware.asp";
inline constexpr const char* kPhotoPath = "/sms/getpic.asp";
inline constexpr const char* kPhotoQuery = "?id=";
inline constexpr const char* kPhotoUserQuery = "&username=";
inline constexpr const char* kDriverPath = "/query/SendDriverCheck.asp";
inline constexpr const char* kCarPath = "/query/SendCarCheck.asp";

// Replies are read up to this many bytes.
inline constexpr size_t kReplyLimit = 255;

inline constexpr std::string_view kAccepted = "OK";
inline constexpr std::string_view kNoSuchNumber = "01";
inline constexpr std::string_view kNameMismatch = "02";
inline constexpr std::string_view kMatch = "03";

}  // namespace IdCheckWire

// The request digest of three texts: MD5 of Tag, A, CR, B, CR, C and one
// byte 26, as 32 upper-case hexadecimal digits. The texts are taken as the
// bytes they are (GBK where they come from the user).
std::string IdCheckDigest(std::string_view tag, std::string_view a, std::string_view b, std::string_view c);

// The check character of an 18-character identity number from its first 17
// digits (weights 7 9 10 5 8 4 2 1 6 3 7 9 10 5 8 4 2, sum modulo 11 into
// "10X98765432", ISO 7064 MOD 11-2); 0 when First17 is not 17 ASCII digits.
char IdCheckCharacter(std::string_view first17);
