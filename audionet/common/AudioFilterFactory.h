#ifndef AUDIONET_COMMON_AUDIOFILTERFACTORY_H
#define AUDIONET_COMMON_AUDIOFILTERFACTORY_H

#include <cstdint>

#include "audionet/common/AudioNetFormat.h"
#include "audionet/common/IAudioFilter.h"
#include "audionet/common/MultiAudioFilter.h"
#include "kit/message/Message.h"
#include "kit/support/Status.h"

namespace audionet {

// Builds a filter chain from an argument Message whose field names are keywords:
//   "simdecompress" (any type)  SimulatedAudioDataDecompressionFilter; sample type := 'FLOT'
//   "format"        (string)    SampleFormatConverterFilter; the value is searched, ignoring
//                               case, for "f", "d", "8", "16", "32", "64" in that order:
//                               'FLOT', 'DBLE', 'BYTE', 'SHRT', 'LONG', 'LLNG'
//   "chans"         (string)    ChannelCountConverterFilter; a decimal number, 0 (or no number)
//                               taken as 1, below 0 or above 255 as 255
//   "modulategain"  (any type)  ModulateGainFilter
//   "splitter"      (string)    ChunkSizeLimiterFilter; the leading decimal digits of the value,
//                               1338 when it does not start with a digit
//   "simcompress"   (any type)  SimulatedAudioDataCompressionFilter; sample type := 'RAWT'
// String keywords whose field has another type count as absent.
//
// Always a MultiAudioFilter (also for one filter); null when a keyword is malformed, memory runs
// out, or no keyword is present. The keywords run in the order simdecompress, format, chans,
// modulategain, splitter, simcompress.
IAudioFilterRef CreateAudioFilterFromArgs(const kit::Message& args);

// The same for audio of the given format, which on return is the format of the chain's output
// (as far as the keyword functions got). Here the order is simdecompress, modulategain, chans,
// format, splitter, simcompress: the gain filter sees the audio before any format conversion.
IAudioFilterRef CreateAudioFilterFromArgs(const kit::Message& args, AudioNetFormat& format);

// The keyword functions. An absent keyword: success, nothing changed. A present one appends its
// filter to the chain ("Out of Memory" when it cannot) and then, when optFormat is given,
// updates the format.
kit::Status CreateSimulatedDecompressionFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                                       AudioNetFormat* optFormat = nullptr);
// "Bad Argument" with a warning line for a value that names no sample type.
kit::Status CreateFormatFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                       AudioNetFormat* optFormat = nullptr);
kit::Status CreateChannelCountFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                             AudioNetFormat* optFormat = nullptr);
kit::Status CreateModulateGainFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain);
kit::Status CreateChunkSizeLimiterFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain);
kit::Status CreateSimulatedCompressionFilterFromArgs(const kit::Message& args, MultiAudioFilter& chain,
                                                     AudioNetFormat* optFormat = nullptr);

}  // namespace audionet

#endif
