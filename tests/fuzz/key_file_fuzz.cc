// The key-file reader on arbitrary text. It must never crash (the reader is compiled here with the C++
// library's checks on, as read-key-file is built), and:
// - a file it takes gives a key and IV of the right lengths, in lower-case hex that decodes to the
//   bytes it gives, with no digit standing more often than the key tables hold, and the same key and
//   IV come back from that hex written out in either form;
// - a file it refuses is named with one of the reader's faults and nothing of the file's content;
// - a byte-order mark before the text, and CRLF for every line end, change nothing;
// - a byte-order mark at the start of any later line of a file it takes makes it refuse the file.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "keyfile/key_file.h"

namespace {

const std::string SHOWN = "FUZZ";
const std::string PREFIX = "Installer key file " + SHOWN + ": ";
const std::string BYTE_ORDER_MARK = "\xef\xbb\xbf";

// Every fault the reader names, with each number written N.
const std::set<std::string> FAULTS = {
    "is empty",
    "more than one key line",
    "more than one iv line",
    "mixes key=/iv = lines with other text",
    "has N lines, not one line of key and IV",
    "a line has N fields, not N (key and IV)",
    "a byte-order mark stands after the start of the file",
    "a line holds a control character other than a tab",
    "the key is missing",
    "the IV is missing",
    "the key is not hexadecimal",
    "the IV is not hexadecimal",
    "the key has N hex digits, not N",
    "the IV has N hex digits, not N",
    "one hex digit stands N times in the key; at most N are possible",
    "one hex digit stands N times in the IV; at most N are possible",
};

// What the reader made of a text: the key and IV it took, or its message.
struct Verdict {
  bool taken;
  std::string said;
  bool operator==(const Verdict&) const = default;
};

Verdict read(const std::string& text, PackageKey* key = nullptr) {
  PackageKey read_key;
  std::string error;
  bool taken = read_key_text(text, SHOWN, read_key, error);
  if (key != nullptr) *key = read_key;
  return {taken, taken ? read_key.key_hex + " " + read_key.iv_hex : error};
}

std::string numbers_as_n(const std::string& text) {
  std::string shape;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) {
      shape += text[i];
    } else if (i == 0 || !isdigit(static_cast<unsigned char>(text[i - 1]))) {
      shape += 'N';
    }
  }
  return shape;
}

template <size_t N>
bool sound_hex(const std::string& hex, const std::array<unsigned char, N>& bytes, long most_repeats) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    if (std::stoul(hex.substr(2 * i, 2), nullptr, 16) != bytes[i]) return false;
  }
  return std::all_of(hex.begin(), hex.end(), [&](char c) {
    return ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) && std::count(hex.begin(), hex.end(), c) <= most_repeats;
  });
}

void check_taken(const std::string& text, const PackageKey& key) {
  if (!sound_hex(key.key_hex, key.key, 63) || !sound_hex(key.iv_hex, key.iv, 31)) abort();
  Verdict expected{true, key.key_hex + " " + key.iv_hex};
  if (read(key.key_hex + " " + key.iv_hex + "\n") != expected) abort();
  if (read("key=" + key.key_hex + "\niv =" + key.iv_hex + "\n") != expected) abort();
  size_t line_end = text.find('\n');
  if (line_end != std::string::npos) {
    std::string marked = text.substr(0, line_end + 1) + BYTE_ORDER_MARK + text.substr(line_end + 1);
    if (read(marked) != Verdict{false, PREFIX + "a byte-order mark stands after the start of the file"}) abort();
  }
}

std::string with_crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  PackageKey key;
  Verdict verdict = read(text, &key);
  if (verdict.taken) {
    check_taken(text, key);
  } else if (verdict.said.compare(0, PREFIX.size(), PREFIX) != 0 ||
             FAULTS.count(numbers_as_n(verdict.said.substr(PREFIX.size()))) == 0) {
    abort();
  }
  if (text.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) != 0 && read(BYTE_ORDER_MARK + text) != verdict) {
    abort();
  }
  if (read(with_crlf(text)) != verdict) abort();
  return 0;
}
