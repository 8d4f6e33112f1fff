/*
 * Checks StreamNodes. It splits node paths into clauses and recognises stream paths. It turns a
 * data-items report into streams with their formats, unreadable stream nodes with a reason, a
 * count of other nodes kept, and the paths of removed streams. A report that is not a data report,
 * or whose fields have the wrong type, is refused with an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/listener/StreamNodes.h"
#include "testing/listener/WireConstants.h"

namespace orvane::wire {
namespace {

// A stream node as a sender publishes it: its description, then the format fields.
WireMessage StreamNode(uint8_t channels = 2) {
  WireMessage node;
  EXPECT_TRUE(node.AddString("flat.StreamDescription", "opaque"));
  EXPECT_TRUE(node.AddInt32("stp", static_cast<int32_t>(kTypeFloat)));
  EXPECT_TRUE(node.AddInt32("fps", 48000));
  EXPECT_TRUE(node.AddInt8("nch", static_cast<int8_t>(channels)));
  EXPECT_TRUE(node.AddInt8("ttp", 1));
  return node;
}

TEST(StreamNodesTest, PathsSplitIntoClauses) {
  std::vector<std::string> clauses;
  // Clauses come back without the slashes, and a space inside one stays part of it.
  EXPECT_TRUE(StreamNodes::SplitPath("/127.0.0.1/3/ansbase/streams/S 48k", &clauses));
  EXPECT_EQ(clauses, (std::vector<std::string>{"127.0.0.1", "3", "ansbase", "streams", "S 48k"}));
  EXPECT_FALSE(StreamNodes::SplitPath("127.0.0.1/3", &clauses)) << "a full path starts at /";
  // An empty clause, between two slashes or after a lone one, makes the path invalid.
  EXPECT_FALSE(StreamNodes::SplitPath("/a//b", &clauses));
  EXPECT_FALSE(StreamNodes::SplitPath("/", &clauses));
  std::string name;
  // In a stream path the stream's name is the last clause; a subs path, or one a clause deeper, is
  // not a stream path.
  EXPECT_TRUE(StreamNodes::IsStreamPath("/::1/12/ansbase/streams/x", &name));
  EXPECT_EQ(name, "x");
  EXPECT_FALSE(StreamNodes::IsStreamPath("/::1/12/ansbase/subs/x", &name));
  EXPECT_FALSE(StreamNodes::IsStreamPath("/::1/12/ansbase/streams/x/y", &name));
}

TEST(StreamNodesTest, AReportGivesTheStreamsAndTheirFormats) {
  WireMessage report(kResultDataItems);
  ASSERT_TRUE(report.AddMessage("/127.0.0.1/2/ansbase/streams/S", StreamNode(1)));
  // Two changes to the same node path: the later one, with two channels, is the one the parsed
  // stream keeps.
  ASSERT_TRUE(report.AddMessage("/127.0.0.1/2/ansbase/streams/S", StreamNode(2)));
  // A node outside streams is no stream, but it counts in keptOtherNodes.
  ASSERT_TRUE(report.AddMessage("/127.0.0.1/2/ansbase/serverdata", WireMessage()));
  ASSERT_TRUE(report.AddString(kFieldRemovedPaths, "/127.0.0.1/2/ansbase/streams/Old"));
  // A removed path that is no stream path is left out of removedStreamPaths.
  ASSERT_TRUE(report.AddString(kFieldRemovedPaths, "/127.0.0.1/5/ansbase/subs/S"));
  StreamNodes::Report parsed;
  std::string error;
  ASSERT_TRUE(StreamNodes::ParseReport(report, &parsed, &error)) << error;
  ASSERT_EQ(parsed.streams.size(), 1u);
  const StreamInfo& stream = parsed.streams[0];
  EXPECT_EQ(stream.name, "S");
  EXPECT_EQ(stream.nodePath, "/127.0.0.1/2/ansbase/streams/S");
  EXPECT_EQ(stream.sampleType, kTypeFloat);
  EXPECT_EQ(stream.framesPerSecond, 48000u);
  EXPECT_EQ(stream.channelCount, 2) << "the newest of a node's changes counts";
  EXPECT_EQ(stream.transportType, 1);
  // Two channels make 8 bytes per frame, so each float sample takes 4.
  EXPECT_EQ(stream.BytesPerFrame(), 8u);
  EXPECT_EQ(parsed.keptOtherNodes, 1u);
  EXPECT_EQ(parsed.removedStreamPaths,
            std::vector<std::string>{"/127.0.0.1/2/ansbase/streams/Old"});
}

// Any peer may write a node under a stream's path: one without the format is no stream, set
// aside with the reason, and the rest of the report still counts.
TEST(StreamNodesTest, AStreamNodeWithoutItsFormatIsSetAsideNotAnError) {
  WireMessage noFormat;
  ASSERT_TRUE(noFormat.AddInt32("stp", static_cast<int32_t>(kTypeFloat)));
  WireMessage channelsAsInt32;
  ASSERT_TRUE(channelsAsInt32.AddInt32("stp", static_cast<int32_t>(kTypeFloat)));
  ASSERT_TRUE(channelsAsInt32.AddInt32("fps", 48000));
  // The right field at the wrong width: nch as int32 where a stream node carries an int8.
  ASSERT_TRUE(channelsAsInt32.AddInt32("nch", 2));
  ASSERT_TRUE(channelsAsInt32.AddInt8("ttp", 1));
  struct Case {
    const char* name;
    const WireMessage* node;
  };
  const Case cases[] = {
      {"a stream node without its format", &noFormat},
      {"a channel count as int32", &channelsAsInt32},
  };
  for (const Case& c : cases) {
    WireMessage report(kResultDataItems);
    ASSERT_TRUE(report.AddMessage("/h/1/ansbase/streams/S", StreamNode()));
    ASSERT_TRUE(report.AddMessage("/h/9/ansbase/streams/zz", *c.node));
    StreamNodes::Report parsed;
    std::string error;
    // The report as a whole still parses; only the broken node moves from streams to
    // unreadableStreams.
    ASSERT_TRUE(StreamNodes::ParseReport(report, &parsed, &error)) << c.name << ": " << error;
    ASSERT_EQ(parsed.streams.size(), 1u) << c.name;
    EXPECT_EQ(parsed.streams[0].nodePath, "/h/1/ansbase/streams/S") << c.name;
    ASSERT_EQ(parsed.unreadableStreams.size(), 1u) << c.name;
    const StreamNodes::UnreadableStream& unreadable = parsed.unreadableStreams[0];
    EXPECT_EQ(unreadable.name, "zz") << c.name;
    EXPECT_EQ(unreadable.nodePath, "/h/9/ansbase/streams/zz") << c.name;
    EXPECT_NE(unreadable.why.find("stream node [/h/9/ansbase/streams/zz] lacks its format"),
              std::string::npos)
        << c.name << ": " << unreadable.why;
  }
}

TEST(StreamNodesTest, ReportsThatBreakTheFormatAreRefused) {
  WireMessage notAReport(kResultPong);
  WireMessage nodeNotAMessage(kResultDataItems);
  ASSERT_TRUE(nodeNotAMessage.AddString("/h/1/ansbase/streams/S", "text"));
  WireMessage removedNotStrings(kResultDataItems);
  ASSERT_TRUE(removedNotStrings.AddInt32(kFieldRemovedPaths, 1));
  struct Case {
    const char* name;
    const WireMessage* report;
    const char* expectedText;
  };
  // Each report breaks the format in one way: a pong's what code, a stream path holding a string
  // instead of a Message, or removed paths given as an int32.
  const Case cases[] = {
      {"a pong", &notAReport, "not a data report"},
      {"a node that is no Message", &nodeNotAMessage, "not a Message field"},
      {"removed paths that are no strings", &removedNotStrings, "not a string field"},
  };
  for (const Case& c : cases) {
    StreamNodes::Report parsed;
    std::string error;
    EXPECT_FALSE(StreamNodes::ParseReport(*c.report, &parsed, &error)) << c.name;
    EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace orvane::wire
