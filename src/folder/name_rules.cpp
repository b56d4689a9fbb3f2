// Which entry names a file system can store as they are.

#include "folder/name_rules.hpp"

#include <array>
#include <string>

namespace {

// Device names that Windows keeps for its devices, in upper case. A name is
// one of them with or without an extension ("nul.txt" opens the device too).
// The ports run from 0 to 9, and the superscript digits one to three count
// as digits.
constexpr std::array<std::string_view, 30> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3",
    "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};

// The longest name of one element that Windows file systems store, in UTF-16
// units (NTFS, FAT's long names, exFAT and ReFS alike).
constexpr std::size_t kMaxNameUnits = 255;

// The UTF-16 length of UTF-8 text: one unit per code point, two for one
// beyond the Basic Multilingual Plane (a four-byte sequence).
std::size_t utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// "the name "<component>" " followed by the rest of the reason.
std::string reasonFor(std::string_view component, std::string_view rest) {
  std::string reason = "the name \"";
  reason.append(component);
  reason += "\" ";
  reason.append(rest);
  return reason;
}

std::string windowsReason(std::string_view component) {
  for (char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      return reasonFor(component, "holds a control character, which Windows does not allow in a name");
    }
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      std::string rest = "holds the character '";
      rest += c;
      rest += "', which Windows does not allow in a name (none of < > : \" | ? *)";
      return reasonFor(component, rest);
    }
  }
  // The part before the first dot, without the blanks the system drops
  // before it, decides whether a name is a device.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = upperAscii(base);
  for (std::string_view device : kDeviceNames) {
    if (upper == device) {
      std::string rest = "is the Windows device name ";
      rest.append(device);
      rest += ", which no file may have, with or without an extension";
      return reasonFor(component, rest);
    }
  }
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    return reasonFor(component, "ends with a dot or a blank, which Windows drops, so that it would name another file");
  }
  if (const std::size_t units = utf16Units(component); units > kMaxNameUnits) {
    return "the name \"" + std::string(component.substr(0, 40)) + "...\" is " + std::to_string(units) +
           " UTF-16 units long, more than the " + std::to_string(kMaxNameUnits) + " that Windows allows in one name";
  }
  return {};
}

}  // namespace

std::string unstorableNameReason(std::string_view cleaned, char separator, NameRules rules) {
  if (rules == NameRules::Posix) return {};
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = start;
    while (end < cleaned.size() && cleaned[end] != '/' && cleaned[end] != separator) ++end;
    const std::string_view component = cleaned.substr(start, end - start);
    // "." stands for the folder itself in a cleaned target.
    if (!component.empty() && component != "." && component != "..") {
      if (std::string reason = windowsReason(component); !reason.empty()) return reason;
    }
    start = end + 1;
  }
  return {};
}
