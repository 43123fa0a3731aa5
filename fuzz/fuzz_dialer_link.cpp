// The dialer link's decoders on arbitrary bytes: the frame reader (fed in
// two pieces at a split point the first byte picks), every frame's dial
// data read back as a number, and the telephone numbers of a text. Frames
// that come out encode back to the same bytes; a number read from a dial
// request makes the same request again; no number is longer than the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DialerLink.h"
#include "services/uCall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

  TDialerFrameReader reader;
  reader.Append(input.substr(0, cut));
  std::string consumed;
  TDialerFrame frame;
  auto drain = [&] {
    while (reader.Next(frame)) {
      consumed += EncodeDialerFrame(frame);
      std::string number;
      if (DialRequestNumber(frame.Data, number) && DialRequestData(number) != frame.Data &&
          number.find('\0') == std::string::npos) {
        // Unpaired surrogates become U+FFFD: the only way a number differs.
        if (number.find("\xEF\xBF\xBD") == std::string::npos) __builtin_trap();
      }
    }
  };
  drain();
  reader.Append(input.substr(cut));
  drain();
  if (!reader.Broken() && input.substr(0, consumed.size()) != consumed) __builtin_trap();

  const TPhoneNumbers numbers = ExtractPhoneNumbers(input);
  for (const std::string& n : numbers.Numbers)
    if (n.size() < 5 || n.size() > input.size()) __builtin_trap();
  return 0;
}
