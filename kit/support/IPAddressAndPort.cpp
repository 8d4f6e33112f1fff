/*
 * Converts an address-and-port pair to and from text and a fixed 22-byte flattened form, and
 * hashes it. SetFromString splits the text into address text and port and lets IPAddress parse the
 * address. It changes the members only once both parts have parsed. Unflatten likewise checks the
 * room first and assigns only after the address has been read.
 */
#include "kit/support/IPAddressAndPort.h"

#include "kit/support/ByteReader.h"
#include "kit/support/ByteWriter.h"

namespace kit {

namespace {

// 1 to 5 decimal digits, at most 65535.
bool ParsePort(const String& text, uint16_t& port) {
  const uint32_t length = text.Length();
  // At most five digits keeps value within 99999 before the range check, so "70000" is refused
  // below rather than wrapping; leading zeros pass ("00080" gives 80).
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text.CharAt(i);
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

uint32_t CountChar(const String& text, char c) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    if (text.CharAt(i) == c) ++count;
  }
  return count;
}

}  // namespace

String IPAddressAndPort::ToString(bool includePort, bool preferIPv4Style) const {
  const String addressText = address_.ToString(true, preferIPv4Style);
  if (!includePort) return addressText;
  // Brackets go round every address not printed in IPv4 style, so the colons of an IPv6 address
  // stay apart from the port, e.g. "[::1]:5000".
  const bool bracketed = !(address_.IsIPv4() && preferIPv4Style);
  return String::Format(bracketed ? "[%s]:%u" : "%s:%u", addressText.Cstr(),
                        static_cast<unsigned>(port_));
}

Status IPAddressAndPort::SetFromString(const String& text, uint16_t defaultPort) {
  String addressText;
  uint16_t port = defaultPort;
  if (text.StartsWith("[")) {
    const int32_t close = text.IndexOf(']');
    if (close < 0) return BadArgument;
    const auto afterClose = static_cast<uint32_t>(close) + 1;
    addressText = text.Substring(1, static_cast<uint32_t>(close));
    // Nothing after ']' keeps defaultPort ("[::1]"); anything else must be ':' and a valid port,
    // so "[::1]:" fails in ParsePort.
    if (afterClose < text.Length()) {
      if (text.CharAt(afterClose) != ':' || !ParsePort(text.Substring(afterClose + 1), port)) {
        return BadArgument;
      }
    }
  } else if (CountChar(text, ':') == 1) {
    const auto colon = static_cast<uint32_t>(text.IndexOf(':'));
    addressText = text.Substring(0, colon);
    if (!ParsePort(text.Substring(colon + 1), port)) return BadArgument;
  } else {
    addressText = text;  // a bare IPv4 address, or a bare IPv6 address (two or more colons)
  }
  IPAddress address;
  if (address.SetFromString(addressText).IsError()) return BadArgument;
  address_ = address;
  port_ = port;
  return StatusOK;
}

uint64_t IPAddressAndPort::HashCode() const {
  return address_.HashCode() * 65537u + port_;
}

void IPAddressAndPort::Flatten(ByteWriter& writer) const {
  address_.Flatten(writer);
  writer.WriteUint16(port_);
}

Status IPAddressAndPort::Unflatten(ByteReader& reader) {
  if (reader.GetNumBytesAvailable() < FLATTENED_SIZE) {
    reader.SetStatus(BadData);
    return BadData;
  }
  IPAddress address;
  const Status status = address.Unflatten(reader);
  if (status.IsError()) return status;
  address_ = address;
  port_ = reader.ReadUint16();
  return StatusOK;
}

}  // namespace kit
