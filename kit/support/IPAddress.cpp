/*
 * Converts addresses held as two 64-bit halves plus an interface index to and from text, 16
 * network-order bytes and a 20-byte flattened form, and classifies and orders them. SetFromString
 * splits off any "@index" first, then sends the rest to the IPv6 parser if it holds a ':' and to
 * the dotted-IPv4 parser otherwise. A dotted IPv4 result is stored under the IPv4-mapped prefix.
 * ToString cuts the halves into eight 16-bit groups for the compressing writer. The parsing
 * helpers write their output arguments only when they succeed.
 */
#include "kit/support/IPAddress.h"

#include <cstdio>

#include "kit/support/Ascii.h"
#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"
#include "kit/support/Hash.h"

namespace kit {

namespace {

// The ffff in bits 32 to 47 of the low half; OR-ing a 32-bit IPv4 number into it gives
// ::ffff:a.b.c.d.
constexpr uint64_t kIPv4MappedPrefix = 0x0000FFFF00000000ULL;


// Returns 0 to 15, or -1 for anything that is not a hex digit, which callers treat as a rejection.
int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1 to maxDigits digits, no sign, at most maxValue; leading zeros only when
// allowLeadingZero (a dotted IPv4 part such as "01" is refused, as other parsers would read it
// differently).
bool ParseDecimal(const char* begin, const char* end, uint32_t maxDigits, uint64_t maxValue,
                  bool allowLeadingZero, uint64_t& value) {
  const auto numDigits = static_cast<uint32_t>(end - begin);
  if (numDigits == 0 || numDigits > maxDigits) return false;
  if (!allowLeadingZero && numDigits > 1 && *begin == '0') return false;
  uint64_t result = 0;
  for (const char* p = begin; p != end; ++p) {
    if (!IsAsciiDigit(*p)) return false;
    // Callers pass at most 10 digits, so the value cannot overflow before the range check;
    // "4294967296" against 0xFFFFFFFF fails only at the next check.
    result = result * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (result > maxValue) return false;
  value = result;
  return true;
}

const char* FindChar(const char* begin, const char* end, char c) {
  for (const char* p = begin; p != end; ++p) {
    if (*p == c) return p;
  }
  return end;
}

// "a.b.c.d", each part 0 to 255.
bool ParseIPv4(const char* begin, const char* end, uint32_t& ipv4) {
  uint32_t result = 0;
  const char* partBegin = begin;
  for (int part = 0; part < 4; ++part) {
    const char* partEnd = FindChar(partBegin, end, '.');
    // "1.2.3" fails at part 2, where no dot is left too early; "1.2.3.4.5" fails at part 3, where
    // a dot remains.
    if ((part < 3) == (partEnd == end)) return false;  // three dots, no more, no less
    uint64_t value = 0;
    if (!ParseDecimal(partBegin, partEnd, 3, 255, false, value)) return false;
    result = (result << 8) | static_cast<uint32_t>(value);
    partBegin = (partEnd == end) ? end : partEnd + 1;
  }
  ipv4 = result;
  return true;
}

// RFC 4291 text: up to eight groups of 1 to 4 hex digits, at most one "::" standing for one or
// more zero groups, and optionally a dotted IPv4 address as the last two groups.
bool ParseIPv6(const char* begin, const char* end, uint64_t& highBits, uint64_t& lowBits) {
  uint16_t groups[8] = {};
  int numGroups = 0;
  int zeroRunAt = -1;  // group position of "::"
  const char* p = begin;
  // A leading "::" is taken here because the loop only looks for "::" after a group.
  if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
    zeroRunAt = 0;
    p += 2;
  }
  while (p != end) {
    const char* pieceEnd = FindChar(p, end, ':');
    if (FindChar(p, pieceEnd, '.') != pieceEnd) {
      // A trailing IPv4 part: two groups, and nothing may follow it.
      uint32_t ipv4 = 0;
      // A ':' after the dotted piece, or fewer than two free group slots, rejects the text.
      if (pieceEnd != end || numGroups > 6 || !ParseIPv4(p, end, ipv4)) return false;
      groups[numGroups++] = static_cast<uint16_t>(ipv4 >> 16);
      groups[numGroups++] = static_cast<uint16_t>(ipv4);
      p = end;
      break;
    }
    const auto numDigits = pieceEnd - p;
    // An empty piece, as in ":1" or ":::", has zero digits; numGroups == 8 stops a ninth group
    // overflowing the array.
    if (numDigits < 1 || numDigits > 4 || numGroups == 8) return false;
    uint32_t group = 0;
    for (const char* q = p; q != pieceEnd; ++q) {
      const int digit = HexDigitValue(*q);
      if (digit < 0) return false;
      group = (group << 4) | static_cast<uint32_t>(digit);
    }
    groups[numGroups++] = static_cast<uint16_t>(group);
    p = pieceEnd;
    if (p == end) break;
    ++p;                             // the ':' after a group
    if (p == end) return false;      // a single trailing ':'
    if (*p == ':') {
      if (zeroRunAt >= 0) return false;  // a second "::"
      // Records how many groups came before the "::"; for "1:2::3" that is 2.
      zeroRunAt = numGroups;
      ++p;
    }
  }
  if (zeroRunAt < 0) {
    if (numGroups != 8) return false;
  } else {
    // Eight explicit groups plus "::" would exceed eight groups.
    if (numGroups > 7) return false;  // "::" stands for at least one group
    const int numZeros = 8 - numGroups;
    // Copies back to front so the groups after "::" move right without overwriting each other;
    // "1::2" gives [1,2], which becomes 1,0,0,0,0,0,0,2.
    for (int i = numGroups - 1; i >= zeroRunAt; --i) groups[i + numZeros] = groups[i];
    for (int i = zeroRunAt; i < zeroRunAt + numZeros; ++i) groups[i] = 0;
  }
  uint64_t high = 0;
  uint64_t low = 0;
  for (int i = 0; i < 4; ++i) high = (high << 16) | groups[i];
  for (int i = 4; i < 8; ++i) low = (low << 16) | groups[i];
  highBits = high;
  lowBits = low;
  return true;
}

void AppendIPv4(String& out, uint32_t ipv4) {
  out += String::Format("%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF,
                        (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// Compressed IPv6 text of the groups; the last two groups written dotted when asked.
void AppendIPv6(String& out, const uint16_t (&groups)[8], bool lastTwoAsIPv4) {
  // For an IPv4-mapped address only the first six groups are written as hex.
  const int numHexGroups = lastTwoAsIPv4 ? 6 : 8;
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  // Starting at 1 means a single zero group is never compressed; the strict > keeps the first of
  // equal runs.
  int bestLength = 1;
  for (int i = 0; i < numHexGroups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < numHexGroups && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  for (int i = 0; i < numHexGroups; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop increment then lands on the group after it.
      i += bestLength - 1;
      continue;
    }
    // The "::" already supplies the separator, so fe80,0,0,0,0,0,0,1 gives "fe80" + "::" + "1".
    if (i > 0 && i != bestStart + bestLength) out += ':';
    out += String::Format("%x", static_cast<unsigned>(groups[i]));
  }
  if (lastTwoAsIPv4) {
    if (bestStart + bestLength != numHexGroups) out += ':';
    AppendIPv4(out, (static_cast<uint32_t>(groups[6]) << 16) | groups[7]);
  }
}

}  // namespace

IPAddress IPAddress::FromBytes(const uint8_t (&bytes)[16], uint32_t interfaceIndex) {
  uint64_t high = 0;
  uint64_t low = 0;
  // bytes[0] becomes the most significant byte of the high half; GetBytes reverses this.
  for (int i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | bytes[i];
  return IPAddress(high, low, interfaceIndex);
}

void IPAddress::GetBytes(uint8_t (&bytes)[16]) const {
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(highBits_ >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(lowBits_ >> (56 - 8 * i));
  }
}

bool IPAddress::IsLoopback() const {
  // IPv4 checks use the low 32 bits of the mapped form; the IPv6 checks use the full 128 bits.
  if (IsIPv4()) return (GetIPv4AddressAsUint32() >> 24) == 127;
  return highBits_ == 0 && lowBits_ == 1;
}

bool IPAddress::IsMulticast() const {
  if (IsIPv4()) return (GetIPv4AddressAsUint32() >> 28) == 0xE;
  return (highBits_ >> 56) == 0xFF;
}

bool IPAddress::IsLinkLocal() const {
  if (IsIPv4()) return (GetIPv4AddressAsUint32() >> 16) == 0xA9FE;
  // Compares the top 10 bits: 0xFE80 >> 6 is 0x3FA, so fe80:: through febf:... match.
  return (highBits_ >> 54) == (0xFE80ULL >> 6);
}

String IPAddress::ToString(bool includeInterfaceIndex, bool preferIPv4Style) const {
  String out;
  // Without preferIPv4Style a mapped address takes the IPv6 path with a dotted tail.
  if (IsIPv4() && preferIPv4Style) {
    AppendIPv4(out, GetIPv4AddressAsUint32());
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 4; ++i) {
      groups[i] = static_cast<uint16_t>(highBits_ >> (48 - 16 * i));
      groups[4 + i] = static_cast<uint16_t>(lowBits_ >> (48 - 16 * i));
    }
    AppendIPv6(out, groups, IsIPv4());
  }
  // An index of 0 is not written either, so parsing the output gives NO_INTERFACE_INDEX rather
  // than 0.
  if (includeInterfaceIndex && interfaceIndex_ != NO_INTERFACE_INDEX && interfaceIndex_ != 0) {
    out += String::Format("@%u", interfaceIndex_);
  }
  return out;
}

Status IPAddress::SetFromString(const String& text) {
  const char* begin = text.Cstr();
  const char* end = begin + text.Length();
  uint32_t interfaceIndex = NO_INTERFACE_INDEX;
  // The index is cut off before either address parser runs; it needs 1 to 10 digits, so a bare "@"
  // or a second '@' is rejected.
  const char* at = FindChar(begin, end, '@');
  if (at != end) {
    uint64_t value = 0;
    if (!ParseDecimal(at + 1, end, 10, 0xFFFFFFFFULL, true, value)) return BadArgument;
    interfaceIndex = static_cast<uint32_t>(value);
    end = at;
  }
  uint64_t high = 0;
  uint64_t low = 0;
  if (FindChar(begin, end, ':') != end) {
    if (!ParseIPv6(begin, end, high, low)) return BadArgument;
  } else {
    uint32_t ipv4 = 0;
    if (!ParseIPv4(begin, end, ipv4)) return BadArgument;
    low = kIPv4MappedPrefix | ipv4;
  }
  *this = IPAddress(high, low, interfaceIndex);
  return StatusOK;
}

bool IPAddress::operator<(const IPAddress& other) const {
  // Comparing high half, then low half, matches the 128-bit numeric order, so addresses with a
  // zero high half, mapped IPv4 among them, sort before any with a nonzero high half.
  if (highBits_ != other.highBits_) return highBits_ < other.highBits_;
  if (lowBits_ != other.lowBits_) return lowBits_ < other.lowBits_;
  return interfaceIndex_ < other.interfaceIndex_;
}

uint64_t IPAddress::HashCode() const {
  // The flattened bytes, so that the value is the same on every platform.
  uint8_t bytes[FLATTENED_SIZE];
  // Lays the bytes out explicitly as little-endian, as the flattened form does, so the hash does
  // not depend on the host byte order.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(lowBits_ >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(highBits_ >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(interfaceIndex_ >> (8 * i));
  return HashBytes64(bytes, sizeof(bytes));
}

void IPAddress::Flatten(ByteWriter& writer) const {
  writer.WriteUint64(lowBits_);
  writer.WriteUint64(highBits_);
  writer.WriteUint32(interfaceIndex_);
}

Status IPAddress::Unflatten(ByteReader& reader) {
  // Checked before reading, so a short buffer leaves this address unchanged and also marks the
  // reader's status.
  if (reader.GetNumBytesAvailable() < FLATTENED_SIZE) {
    reader.SetStatus(BadData);
    return BadData;
  }
  // Read in the order Flatten writes: low half, high half, index.
  const uint64_t low = reader.ReadUint64();
  const uint64_t high = reader.ReadUint64();
  const uint32_t interfaceIndex = reader.ReadUint32();
  *this = IPAddress(high, low, interfaceIndex);
  return StatusOK;
}

}  // namespace kit
