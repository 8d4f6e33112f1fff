#ifndef PLUGIN_STREAMDESCRIPTION_H
#define PLUGIN_STREAMDESCRIPTION_H

#include <cstdint>
#include <memory>
#include <string>

#include "audionet/common/AudioNetStreamFormat.h"
#include "kit/support/Status.h"
#include "plugin/flat/StreamDescription_generated.h"

namespace kit {
class Message;
}

using StreamProfile = flat::StreamProfile;
using TransportType = flat::TransportType;

// The description of one published stream: what listeners read from the stream's database node
// (the message field "flat.StreamDescription", a flat::StreamDescription FlatBuffer) and what
// the stream's format is made from. A plain copyable value; a new one is all empty and 0.
//
// Values outside the profile and transport enumerations are kept as they are; they map to raw
// data and TCP in the stream format and to empty text in toString. restoreFromMessage reads what
// a peer wrote: the bytes are verified before a field is read, and anything wrong gives
// "Bad Data" and an error line.
class StreamDescription {
 public:
  static constexpr int kMaxChannels = 255;
  static constexpr const char* kMessageFieldName = "flat.StreamDescription";

  bool operator==(const StreamDescription& other) const;
  bool operator!=(const StreamDescription& other) const { return !(*this == other); }

  const std::string& getName() const { return name; }
  void setName(const std::string& newName) { name = newName; }
  const std::string& getStreamSourceId() const { return streamSourceId; }
  void setStreamSourceId(const std::string& newId) { streamSourceId = newId; }
  StreamProfile getStreamProfile() const { return streamProfile; }
  void setStreamProfile(StreamProfile newProfile) { streamProfile = newProfile; }
  TransportType getTransport() const { return transport; }
  void setTransport(TransportType newTransport) { transport = newTransport; }
  double getSampleRate() const { return sampleRate; }
  void setSampleRate(double newRate) { sampleRate = newRate; }
  int getNumChannels() const { return numChannels; }
  // Kept within 0..255, the channel counts a stream format can carry.
  void setNumChannels(int newNumChannels);
  uint16_t getProtocolVersion() const { return protocolVersion; }
  void setProtocolVersion(uint16_t newVersion) { protocolVersion = newVersion; }

  // 4 bytes a channel for float32, 2 for int16, 0 for any other profile.
  uint16_t getBytesPerFrame() const;
  // A source id, a rate above 1, at least one channel and a known profile.
  bool isPublishable() const;
  audionet::AudioNetStreamFormat getStreamFormat() const;
  std::string toString() const;

  // Writes the stream format's fields and the FlatBuffer into message.
  kit::Status saveToMessage(kit::Message& message) const;
  // Reads the FlatBuffer back; on failure the record is left as it was.
  kit::Status restoreFromMessage(const kit::Message& message);

  std::unique_ptr<StreamDescription> clone() const {
    return std::make_unique<StreamDescription>(*this);
  }

 private:
  std::string name;
  std::string streamSourceId;
  StreamProfile streamProfile = StreamProfile::uncompressed_float32;
  TransportType transport = TransportType::kit_tcp;
  double sampleRate = 0.0;
  int numChannels = 0;
  uint16_t protocolVersion = 0;
};

#endif
