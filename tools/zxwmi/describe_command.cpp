// `zxwmi describe` (see describe_command.h).
#include "tools/zxwmi/describe_command.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

#include "compat/win32/text.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::zxwmi {
namespace {

using mgmtlog::kDescriptionSize;
using mgmtlog::kEventDataSize;

constexpr std::string_view kUsage =
    "usage: zxwmi describe CLASS CODE [HEX]\n"
    "       zxwmi describe -    (lines \"CLASS CODE HEX\" from standard input)\n"
    "  CLASS, CODE: decimal, 0 to 65535; HEX: the variable data, up to 228 bytes\n";

struct Event {
  WORD event_class = 0;
  WORD code = 0;
  std::array<BYTE, kEventDataSize> data{};
};

// A decimal number from 0 to 65535, nothing else (no sign, no blanks).
bool ParseWord(std::string_view text, WORD& value, std::string& error, const char* what) {
  unsigned number = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end || number > 0xFFFF) {
    error = std::string(what) + " \"" + std::string(text) +
            "\" is not a decimal number from 0 to 65535";
    return false;
  }
  value = static_cast<WORD>(number);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view text, Event& event, std::string& error) {
  if (text.size() % 2 != 0) {
    error = "HEX has an odd number of digits";
    return false;
  }
  if (text.size() / 2 > kEventDataSize) {
    error = "HEX holds " + std::to_string(text.size() / 2) + " bytes, more than the " +
            std::to_string(kEventDataSize) + " of the variable data";
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      error = "HEX \"" + std::string(text) + "\" holds a character that is not a hexadecimal digit";
      return false;
    }
    event.data[i / 2] = static_cast<BYTE>(high * 16 + low);
  }
  return true;
}

bool ParseEvent(std::string_view class_text, std::string_view code_text, std::string_view hex,
                Event& event, std::string& error) {
  return ParseWord(class_text, event.event_class, error, "CLASS") &&
         ParseWord(code_text, event.code, error, "CODE") && ParseHex(hex, event, error);
}

void PrintDescription(const Event& event, bool json, std::ostream& out) {
  char text[kDescriptionSize];
  mgmtlog::DescribeEvent(event.event_class, event.code, event.data.data(), text, sizeof text);
  const std::string_view description(text);
  if (!json) {
    out << description << '\n';
    return;
  }
  // The module widens each byte of a description to one character; do the
  // same (Latin-1 to UTF-8) so that bytes from the variable data that are
  // not ASCII survive the JSON text instead of making it invalid.
  std::wstring wide;
  wide.reserve(description.size());
  for (char c : description) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  out << nlohmann::json(zx::text::ToUtf8(wide)).dump() << '\n';
}

// The words of a batch line, split at blanks and tabs.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

int RunBatch(bool json, std::istream& in, std::ostream& out, std::ostream& err) {
  int status = 0;
  std::string line;
  for (unsigned long number = 1; std::getline(in, line); ++number) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);  // copied from Windows
    const std::vector<std::string_view> words = SplitWords(text);
    if (words.empty()) continue;  // blank lines separate nothing and are skipped
    Event event;
    std::string error;
    if (words.size() > 3) {
      error = "expected \"CLASS CODE HEX\", found " + std::to_string(words.size()) + " words";
    } else if (words.size() < 2) {
      error = "expected \"CLASS CODE HEX\", found only one word";
    } else {
      ParseEvent(words[0], words[1], words.size() == 3 ? words[2] : std::string_view{}, event,
                 error);
    }
    if (!error.empty()) {
      err << "zxwmi describe: line " << number << ": " << error << ": " << text << '\n';
      status = 1;
      continue;
    }
    PrintDescription(event, json, out);
  }
  if (in.bad()) {
    err << "zxwmi describe: cannot read the input\n";
    return 1;
  }
  return status;
}

}  // namespace

int RunDescribeCommand(const std::vector<std::string>& args, bool json, std::istream& in,
                       std::ostream& out, std::ostream& err) {
  try {
    if (args.size() == 1 && args[0] == "-") return RunBatch(json, in, out, err);
    if (args.size() < 2 || args.size() > 3) {
      err << kUsage;
      return 2;
    }
    Event event;
    std::string error;
    if (!ParseEvent(args[0], args[1], args.size() == 3 ? args[2] : std::string(), event, error)) {
      err << "zxwmi describe: " << error << '\n' << kUsage;
      return 2;
    }
    PrintDescription(event, json, out);
    return 0;
  } catch (const std::exception& e) {
    err << "zxwmi describe: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace zx::zxwmi
