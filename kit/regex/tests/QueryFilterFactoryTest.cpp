/*
 * Tests that the kit's query filter factory builds a filter for each of its nineteen codes and
 * refuses any other code with Unimplemented. It also checks that archives with the wrong class,
 * broken fields, broken children or too deep a nesting build no filter. A factory installed as the
 * global one must serve every nested child until it is removed. BuildFilter goes through the
 * global factory, and several checks repeat a build after ThroughBytes so the flattened form is
 * covered too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/regex/KitQueryFilterFactory.h"
#include "kit/regex/QueryFilterFactory.h"
#include "kit/regex/tests/QueryFilterTesting.h"
#include "testing/support/LogCapture.h"

namespace kit {
namespace {

using namespace testing_support;

TEST(QueryFilterFactoryTest, KnowsExactlyTheNineteenKitCodes) {
  // The array must be in numeric order because the loop compares each entry with 0x71666C30 plus
  // its index, so entry 18 must be 0x71666C42.
  const uint32_t codes[] = {
      QUERY_FILTER_TYPE_WHATCODE, QUERY_FILTER_TYPE_VALUEEXISTS, QUERY_FILTER_TYPE_BOOL,
      QUERY_FILTER_TYPE_DOUBLE,   QUERY_FILTER_TYPE_FLOAT,       QUERY_FILTER_TYPE_INT64,
      QUERY_FILTER_TYPE_INT32,    QUERY_FILTER_TYPE_INT16,       QUERY_FILTER_TYPE_INT8,
      QUERY_FILTER_TYPE_POINT,    QUERY_FILTER_TYPE_RECT,        QUERY_FILTER_TYPE_STRING,
      QUERY_FILTER_TYPE_MESSAGE,  QUERY_FILTER_TYPE_RAWDATA,     QUERY_FILTER_TYPE_MAXMATCH,
      QUERY_FILTER_TYPE_MINMATCH, QUERY_FILTER_TYPE_XOR,         QUERY_FILTER_TYPE_CHILDCOUNT,
      QUERY_FILTER_TYPE_NODENAME};
  KitQueryFilterFactory factory;
  for (uint32_t i = 0; i < 19; ++i) {
    EXPECT_EQ(codes[i], 0x71666C30u + i) << "codes run from 'qfl0' to 'qflB'";
    const QueryFilterRef filter = factory.CreateQueryFilter(codes[i]);
    ASSERT_TRUE(filter) << TypeCodeText(codes[i]);
    EXPECT_EQ(filter->TypeCode(), codes[i]);
    EXPECT_TRUE(filter->AcceptsTypeCode(codes[i]));
    // (i + 1) % 19 wraps around, so the last filter is checked against the first code.
    EXPECT_FALSE(filter->AcceptsTypeCode(codes[(i + 1) % 19]));
  }
}

TEST(QueryFilterFactoryTest, UnknownCodesGiveUnimplementedAndNoFilter) {
  // Log output is collected for the whole test so that the final check can require that refusing
  // unknown codes logs nothing.
  orvane::testing::LogCapture log;
  // One code just above the kit's range, one just below it, zero, and the plain message type code.
  for (const uint32_t code : {0x71666C43u /* 'qflC' */, 0x71666C2Fu /* 'qfl/' */, 0u,
                              static_cast<uint32_t>(TYPE_MESSAGE)}) {
    const QueryFilterRef direct = GetGlobalQueryFilterFactory()->CreateQueryFilter(code);
    EXPECT_FALSE(direct);
    EXPECT_EQ(direct.GetStatus(), Unimplemented) << TypeCodeText(code);
    // An archive with an unknown what and no fields goes through the archive overload, which must
    // report the same Unimplemented status as the direct call.
    const QueryFilterRef fromArchive = BuildFilter(*MakeMessage(code, nullptr));
    EXPECT_FALSE(fromArchive);
    EXPECT_EQ(fromArchive.GetStatus(), Unimplemented) << "the factory's error comes back unchanged";
  }
  EXPECT_TRUE(log.GetLines().empty()) << log.Dump();
}

TEST(QueryFilterFactoryTest, ArchiveOfAnotherClassIsATypeMismatch) {
  const QueryFilterRef filter =
      KitQueryFilterFactory().CreateQueryFilter(QUERY_FILTER_TYPE_WHATCODE);
  ASSERT_TRUE(filter);
  // Both archives carry no fields, yet the value-exists one is refused by class alone, while the
  // what-code one loads.
  EXPECT_EQ(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_VALUEEXISTS, nullptr)),
            TypeMismatch);
  EXPECT_TRUE(filter->SetFromArchive(*MakeMessage(QUERY_FILTER_TYPE_WHATCODE, nullptr)).IsOK());
}

// Archives that a peer may send broken: each builds no filter, and the load error is not passed
// on (the caller only learns that there is no filter).
TEST(QueryFilterFactoryTest, BrokenArchivesBuildNoFilter) {
  struct Case {
    const char* name;
    uint32_t what;
    MessageSetup setup;
    Status loadError;
  };
  // The first kid builds, so this case shows that a failure in a later kid still sinks the whole
  // filter.
  const auto unknownKid = [](Message& m) {
    ASSERT_TRUE(m.AddMessage("kid", AlwaysArchive()).IsOK());
    ASSERT_TRUE(m.AddMessage("kid", MakeMessage(0x71666C43, nullptr)).IsOK());
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"value filter without fn", QUERY_FILTER_TYPE_VALUEEXISTS, nullptr, DataNotFound},
      {"fn of another type", QUERY_FILTER_TYPE_VALUEEXISTS,
       [](Message& m) { ASSERT_TRUE(m.AddInt32("fn", 1).IsOK()); }, DataNotFound},
      {"numeric without val", QUERY_FILTER_TYPE_INT32,
       [](Message& m) { ASSERT_TRUE(m.AddString("fn", "f").IsOK()); }, DataNotFound},
      {"numeric val of another type", QUERY_FILTER_TYPE_INT32,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddInt64("val", 1).IsOK());
       }, DataNotFound},
      {"point filter with a float val", QUERY_FILTER_TYPE_POINT,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddFloat("val", 1).IsOK());
       }, DataNotFound},
      {"child count without fn", QUERY_FILTER_TYPE_CHILDCOUNT,
       [](Message& m) { ASSERT_TRUE(m.AddInt32("val", 1).IsOK()); }, DataNotFound},
      {"string without op", QUERY_FILTER_TYPE_STRING,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddString("val", "v").IsOK());
       }, DataNotFound},
      {"string without val", QUERY_FILTER_TYPE_STRING,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddInt8("op", 0).IsOK());
       }, DataNotFound},
      {"string op of another type", QUERY_FILTER_TYPE_NODENAME,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddString("val", "v").IsOK());
         ASSERT_TRUE(m.AddInt32("op", 0).IsOK());
       },
       DataNotFound},
      {"raw data without op", QUERY_FILTER_TYPE_RAWDATA,
       [](Message& m) { ASSERT_TRUE(m.AddString("fn", "f").IsOK()); }, DataNotFound},
      {"min-match with an unknown second kid", QUERY_FILTER_TYPE_MINMATCH, unknownKid,
       CreateQueryFilterFailed},
      {"xor with a kid lacking fn", QUERY_FILTER_TYPE_XOR,
       [](Message& m) {
         ASSERT_TRUE(m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_STRING, nullptr)).IsOK());
       },
       CreateQueryFilterFailed},
      {"message filter with an unknown kid", QUERY_FILTER_TYPE_MESSAGE,
       [](Message& m) {
         ASSERT_TRUE(m.AddString("fn", "f").IsOK());
         ASSERT_TRUE(m.AddMessage("kid", MakeMessage(1, nullptr)).IsOK());
       },
       CreateQueryFilterFailed},
      {"broken grandchild", QUERY_FILTER_TYPE_MAXMATCH,
       [](Message& m) {
         ASSERT_TRUE(m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_MESSAGE, [](Message& k) {
           ASSERT_TRUE(k.AddString("fn", "f").IsOK());
           ASSERT_TRUE(k.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_INT8, nullptr)).IsOK());
         })).IsOK());
       },
       CreateQueryFilterFailed},
  };
  // clang-format on
  for (const Case& c : cases) {
    const MessageRef archive = MakeMessage(c.what, c.setup);
    // A fresh filter of the right class is made so that SetFromArchive's own status can be
    // compared with what BuildFilter reports.
    const QueryFilterRef fresh = KitQueryFilterFactory().CreateQueryFilter(c.what);
    ASSERT_TRUE(fresh) << c.name;
    EXPECT_EQ(fresh->SetFromArchive(*archive), c.loadError) << c.name;

    const QueryFilterRef built = BuildFilter(*archive);
    EXPECT_FALSE(built) << c.name;
    // The load error may be a missing field or a failed child, and in either case the null result
    // from BuildFilter must carry some other status.
    EXPECT_NE(built.GetStatus(), c.loadError) << c.name << ": the load error is not passed on";
    EXPECT_FALSE(BuildFilter(*ThroughBytes(*archive))) << c.name << " (from the byte form)";
  }
}

TEST(QueryFilterFactoryTest, ReplacedGlobalFactoryBuildsEveryFilterAndChildUntilRemoved) {
  const QueryFilterFactoryRef original = GetGlobalQueryFilterFactory();
  ASSERT_TRUE(original);
  ASSERT_TRUE(dynamic_cast<const KitQueryFilterFactory*>(original.get()));
  EXPECT_EQ(GetGlobalQueryFilterFactory().get(), original.get()) << "one default for the process";
  {
    // The destructor installs an empty ref, and the assertions after this block show that this
    // brings the default factory back.
    ScopedProbeFactory probe;
    EXPECT_EQ(GetGlobalQueryFilterFactory().get(), &*probe);
    // An xor of probe 1 and a min-match holding probe 2, so the probe factory is needed for a
    // child and a grandchild, not only for the top filter.
    const MessageRef archive = MakeMessage(QUERY_FILTER_TYPE_XOR, [](Message& m) {
      ASSERT_TRUE(m.AddMessage("kid", ProbeArchive(true, 1)).IsOK());
      ASSERT_TRUE(
          m.AddMessage("kid", MakeMessage(QUERY_FILTER_TYPE_MINMATCH,
                                          [](Message& k) {
                                            ASSERT_TRUE(
                                                k.AddMessage("kid", ProbeArchive(true, 2)).IsOK());
                                          }))
              .IsOK());
    });
    const QueryFilterRef filter = BuildFilter(*archive);
    ASSERT_TRUE(filter);
    EXPECT_EQ(probe->numRequests, 4u) << "the filter, its two children and the grandchild";
    EXPECT_FALSE(filter->Matches(MakeMessage(0, nullptr), nullptr)) << "true xor true";
    // Each probe was evaluated once, probe 1 before probe 2.
    EXPECT_EQ(probe->evaluations, (std::vector<int32_t>{1, 2}));
  }
  EXPECT_EQ(GetGlobalQueryFilterFactory().get(), original.get()) << "the default applies again";
  EXPECT_FALSE(BuildFilter(*ProbeArchive(true, 1))) << "the default knows no probe filter";
}

// A chain of message filters, each the "kid" of the one before, levels deep in all.
MessageRef NestedArchive(uint32_t levels, uint32_t outerType) {
  // The innermost level is an always-matching filter, and with levels equal to 1 the loop does not
  // run and it is returned alone.
  MessageRef inner = AlwaysArchive();
  for (uint32_t level = 1; level < levels; ++level) {
    // With levels 32 the loop runs for levels 1 to 31, and level 31 takes outerType: 31 wrappers
    // around the innermost filter, 32 levels in all.
    const uint32_t type = (level + 1 == levels) ? outerType : QUERY_FILTER_TYPE_MESSAGE;
    // The lambda runs inside MakeMessage, so it adds the previous inner before the assignment
    // replaces it.
    inner = MakeMessage(type, [&](Message& m) {
      if (type != QUERY_FILTER_TYPE_MINMATCH) {
        ASSERT_TRUE(m.AddString("fn", "sub").IsOK());
      }
      ASSERT_TRUE(m.AddMessage("kid", inner).IsOK());
    });
  }
  return inner;
}

TEST(QueryFilterFactoryTest, ArchivesNestedTooDeeplyBuildNoFilter) {
  const uint32_t limit = QueryFilterFactory::kMaxArchiveNestingDepth;
  EXPECT_EQ(limit, 32u);
  orvane::testing::LogCapture log;
  for (const uint32_t outerType : {QUERY_FILTER_TYPE_MESSAGE, QUERY_FILTER_TYPE_MINMATCH}) {
    const std::string label = TypeCodeText(outerType);
    // Exactly the limit: a chain of 32 levels must still build.
    const MessageRef deepest = NestedArchive(limit, outerType);
    const QueryFilterRef built = BuildFilter(*deepest);
    ASSERT_TRUE(built) << label << ": " << limit << " levels are allowed";
    EXPECT_TRUE(BuildFilter(*ThroughBytes(*deepest))) << label;

    // Cleared so that the count below sees only the lines logged by the refused build.
    log.Clear();
    const MessageRef tooDeep = NestedArchive(limit + 1, outerType);
    EXPECT_FALSE(BuildFilter(*tooDeep)) << label << ": one level more is refused";
    // The refusal is logged once, not once for each level of the chain.
    EXPECT_EQ(log.Count(LogLevel::Debug, "nested more than 32 levels"), 1u) << log.Dump();
    EXPECT_FALSE(BuildFilter(*ThroughBytes(*tooDeep))) << label;
  }
  // The depth is counted per build: a refused build leaves nothing behind.
  EXPECT_TRUE(BuildFilter(*NestedArchive(limit, QUERY_FILTER_TYPE_MESSAGE)));
}

}  // namespace
}  // namespace kit
