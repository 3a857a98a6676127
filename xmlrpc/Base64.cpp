/*
 * Converts between raw bytes and Base64 text, appending to the caller's buffer in both directions.
 * Encoding packs three bytes into 24 bits and cuts them into four 6-bit indexes. Decoding looks up
 * each character in a table built at compile time and shifts its six bits into a group until four
 * have arrived.
 */
#include "Base64.h"

#include <array>
#include <cstdint>

namespace XmlRpc {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kSkip = -1;
constexpr int kPad = -2;

constexpr std::array<int8_t, 256> makeDecodeTable() {
  // Signed entries leave room for the two negative markers beside the digit values 0 to 63.
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  table['='] = kPad;
  return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

constexpr int kGroupsPerLine = 18;

}  // namespace

void base64Encode(const char* data, size_t size, std::string& out) {
  // Unsigned access keeps a byte such as 0xFF from sign-extending over its neighbours in the
  // 24-bit value.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  out.reserve(out.size() + base64EncodedLength(size));
  int groups = 0;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // "ABC" is 0x414243, which splits into 16, 20, 9 and 3, giving "QUJD".
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                    kAlphabet[v & 63]};
    out.append(quad, 4);
    if (++groups == kGroupsPerLine) {
      out.push_back('\n');
      groups = 0;
    }
  }
  size_t rest = size - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    out.append(quad, 4);
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    out.append(quad, 4);
  }
}

size_t base64EncodedLength(size_t size) {
  size_t full = size / 3;
  // For 55 bytes, full is 18: 72 characters, 4 for the padded group and 1 line feed make 77.
  return full * 4 + (size % 3 != 0 ? 4 : 0) + full / kGroupsPerLine;
}

void base64Decode(const char* text, size_t size, std::vector<char>& out) {
  out.reserve(out.size() + size / 4 * 3);
  uint32_t group = 0;
  int count = 0;
  for (size_t i = 0; i < size; ++i) {
    const int8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d == kSkip) continue;
    if (d == kPad) {
      // '=' as the third character keeps one byte, as the fourth two; earlier, none.
      if (count == 2) {
        // Two digits hold 12 bits, of which the low four are filler: "QQ=" gives 1040, and 1040 >>
        // 4 is 65, 'A'.
        out.push_back(static_cast<char>(group >> 4));
      } else if (count == 3) {
        // Three digits hold 18 bits, so the two bytes sit above two filler bits.
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
      }
      return;
    }
    group = (group << 6) | static_cast<uint32_t>(d);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
}

}  // namespace XmlRpc
