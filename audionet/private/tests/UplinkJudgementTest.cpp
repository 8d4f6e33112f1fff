#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audionet/private/UplinkJudgement.h"
#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace audionet {
namespace {

constexpr uint64_t kSecond = 1000 * 1000;
// A stream's datagrams in a second (48 kHz, 171 frames each).
constexpr uint64_t kDatagrams = 280;

using Verdict = UplinkJudgement::Verdict;

// The listeners of a stream, the first to come first, each judged a window at a time with what
// it was sent and asked again for; ids "L1", "L2", ...
class UplinkJudgementTest : public ::testing::Test {
 protected:
  struct Served {
    std::string id;
    std::string address;
    uint64_t askedAgain = 0;
    uint64_t lossRuns = 0;
    bool seemsGone = false;
  };
  // A fresh judgement, and no listener served (one case of a table after another).
  void StartAgain() {
    judgement_ = UplinkJudgement();
    served_.clear();
    nextId_ = 1;
  }
  // n listeners, each from an address of its own.
  void Serve(int n) {
    for (int i = 0; i < n; ++i) Add();
  }
  void Add(const std::string& address = "") {
    const int n = nextId_++;
    served_.push_back(
        Served{"L" + std::to_string(n), address.empty() ? "10.0.0." + std::to_string(n) : address});
  }
  // Every listener asks again for `asked` of its datagrams, those named in `only` only when given,
  // in `runs` runs of datagrams sent one after the other (0: not told).
  void Lose(uint64_t asked, const std::vector<std::string>& only = {}, uint64_t runs = 0) {
    for (Served& listener : served_) {
      bool named = only.empty();
      for (const std::string& id : only) named = named || id == listener.id;
      listener.askedAgain = named ? asked : 0;
      listener.lossRuns = named ? runs : 0;
    }
  }
  // One window of `datagrams` with that many short fan-outs; the ids let go.
  std::vector<std::string> Window(uint64_t datagrams = kDatagrams, uint64_t shortFanOuts = 0,
                                  uint64_t sendsEach = 0) {
    now_ += kSecond;
    kit::Queue<UplinkJudgement::Listener> listeners;
    for (const Served& s : served_) {
      UplinkJudgement::Listener listener;
      listener.id = s.id.c_str();
      EXPECT_TRUE(listener.address.SetFromString(s.address.c_str()).IsOK());
      listener.sent = datagrams;
      listener.askedAgain = s.askedAgain;
      listener.lossRuns = s.lossRuns;
      listener.seemsGone = s.seemsGone;
      EXPECT_TRUE(listeners.AddTail(listener).IsOK());
    }
    UplinkJudgement::Window window;
    window.datagrams = datagrams;
    window.shortFanOuts = shortFanOuts;
    window.sends = datagrams * (sendsEach != 0 ? sendsEach : served_.size());
    window.made = made_;
    window.waitingAtStart = waiting_;
    waiting_ = waitingAtEnd_;
    window.waitingAtEnd = waiting_;
    kit::Queue<kit::String> letGo;
    verdict_ = judgement_.Judge(listeners, window, now_, letGo);
    std::vector<std::string> ids;
    for (const kit::String& id : letGo) ids.push_back(id.StdString());
    for (const std::string& id : ids) {
      for (size_t i = 0; i < served_.size(); ++i) {
        if (served_[i].id == id) {
          served_.erase(served_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    return ids;
  }
  // Windows for `micros`; all ids let go meanwhile.
  std::vector<std::string> WindowsFor(uint64_t micros) {
    std::vector<std::string> all;
    for (uint64_t t = 0; t < micros; t += kSecond) {
      for (const std::string& id : Window()) all.push_back(id);
    }
    return all;
  }

  UplinkJudgement judgement_;
  // The stream's uploads made in each window, and those waiting in the sender's queue at the end
  // of the next window (at its start: at the end of the one before).
  uint64_t made_ = 0;
  uint64_t waiting_ = 0;
  uint64_t waitingAtEnd_ = 0;
  std::vector<Served> served_;
  int nextId_ = 1;
  uint64_t now_ = 0;
  Verdict verdict_ = Verdict::kCarried;
};

using Ids = std::vector<std::string>;

// When the listeners served longest lose together, window after window, the link is full: the
// listeners it carried before the losses stay, those that came since go, newcomers beyond that
// room are refused, and after the probe interval without loss one more may try.
TEST_F(UplinkJudgementTest, TheOldestLosingTogetherMakeTheLinkFullAndTheNewestGo) {
  Serve(5);
  EXPECT_TRUE(WindowsFor(3 * kSecond).empty());
  Add();                  // L6 pushes the link over
  Add();                  // L7
  Lose(kDatagrams / 20);  // 5% each
  for (uint32_t w = 1; w < UplinkJudgement::kLosingWindowsForFull; ++w) {
    EXPECT_TRUE(Window().empty());
    EXPECT_EQ(verdict_, Verdict::kLosing);
  }
  EXPECT_EQ(Window(), (Ids{"L7", "L6"}));
  EXPECT_EQ(verdict_, Verdict::kFullLosses);
  EXPECT_EQ(judgement_.GetRoom(), 5u);
  EXPECT_FALSE(judgement_.MayJoin(5));
  EXPECT_TRUE(judgement_.MayJoin(4)) << "one left: one may come";

  Lose(0);
  EXPECT_TRUE(WindowsFor(UplinkJudgement::kProbeIntervalMicros - kSecond).empty());
  EXPECT_FALSE(judgement_.MayJoin(5));
  EXPECT_TRUE(Window().empty());
  EXPECT_TRUE(judgement_.MayJoin(5)) << "30 s without loss: one more may try";
  EXPECT_FALSE(judgement_.MayJoin(6));
}

// Loss on one listener's own path (a listener alone, the first one too, or several at one
// address, which share their path) lets nobody go, however long it lasts.
TEST_F(UplinkJudgementTest, OneListenerOrOneAddressLosingAloneLetsNobodyGo) {
  struct Case {
    const char* name;
    std::vector<std::string> losing;
    bool sharedAddress;  // L1 and L2 at one address
  };
  const Case cases[] = {
      {"the first alone", {"L1"}, false},
      {"a later one alone", {"L3"}, false},
      {"two at one address", {"L1", "L2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    if (c.sharedAddress) {
      Add("10.0.0.200");
      Add("10.0.0.200");
      Serve(3);
    } else {
      Serve(5);
    }
    Lose(kDatagrams / 2, c.losing);
    EXPECT_TRUE(WindowsFor(60 * kSecond).empty());
    EXPECT_EQ(judgement_.GetRoom(), 0u);
    EXPECT_TRUE(judgement_.MayJoin(5));
  }
}

// A listener loses in a window when it asked again for 2% of its datagrams and 3 at least, and
// its part of the window had kMinDatagramsJudged datagrams; less says nothing.
TEST_F(UplinkJudgementTest, ALosingListenerAskedAgainForAShareOfEnoughDatagrams) {
  struct Case {
    const char* name;
    uint64_t datagrams;
    uint64_t asked;
    bool losing;
  };
  const Case cases[] = {
      {"2% of a second's datagrams", 300, 6, true},
      {"just under 2%", 300, 5, false},
      {"3 of 100", 100, 3, true},
      {"2 of 8 (too few lost)", 8, 2, false},
      {"3 of 8", 8, 3, true},
      {"3 of 7 (too few sent)", 7, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(4);
    Lose(c.asked);
    (void)Window(c.datagrams);
    EXPECT_EQ(verdict_, c.losing ? Verdict::kLosing : Verdict::kCarried);
  }
}

// A brief outage ends with a burst of requests, in one window or two: no one loses a place, and
// the count of windows starts again.
TEST_F(UplinkJudgementTest, ABriefOutageLetsNobodyGo) {
  Serve(4);
  for (int outage = 0; outage < 3; ++outage) {
    EXPECT_TRUE(WindowsFor(2 * kSecond).empty());
    Lose(100);
    EXPECT_TRUE(Window().empty());
    EXPECT_TRUE(Window().empty());
    Lose(0);
  }
  EXPECT_TRUE(Window().empty());
  EXPECT_EQ(judgement_.GetNumLosingWindows(), 0u);
  EXPECT_EQ(judgement_.GetRoom(), 0u);
}

// Those that seem gone go before any that answer; at most half of those served go at once, and
// never the last one; the next full judgement lets more go.
TEST_F(UplinkJudgementTest, ThoseThatSeemGoneGoFirstAndAtMostHalfAtOnce) {
  Serve(8);
  served_[1].seemsGone = true;  // L2
  Lose(kDatagrams / 10);
  Ids letGo;
  for (uint32_t w = 0; w < UplinkJudgement::kLosingWindowsForFull; ++w) letGo = Window();
  EXPECT_EQ(letGo, (Ids{"L2"})) << "carried before the losses: all but one";

  // The link carries far fewer: half at most go each time it is found full.
  Lose(kDatagrams / 10);
  for (uint32_t w = 0; w < UplinkJudgement::kLosingWindowsForFull; ++w) letGo = Window();
  EXPECT_EQ(letGo, (Ids{"L8"}));
  // The host's own queue carried one listener: half of the six go, the newest.
  EXPECT_EQ(Window(kDatagrams, kDatagrams, 1), (Ids{"L7", "L6", "L5"}));
  EXPECT_EQ(verdict_, Verdict::kFullHostQueue);
  EXPECT_EQ(Window(kDatagrams, kDatagrams, 1), (Ids{"L4"}));
  EXPECT_EQ(Window(kDatagrams, kDatagrams, 1), (Ids{"L3"}));
  EXPECT_TRUE(Window(kDatagrams, kDatagrams, 1).empty()) << "the last one stays";
  EXPECT_EQ(served_.size(), 1u);
  EXPECT_EQ(served_[0].id, "L1");
}

// Where few listeners answer (the rest seem gone, their TCP peers silent), one of the older half
// of those that answer losing a few datagrams (under the share that judges the link), window
// after window, lets those that seem gone go, half at most at once, the newest first; never one
// that answers, and never for one window's loss.
TEST_F(UplinkJudgementTest, OneThatAnswersLosingBesideSomeThatSeemGoneLetsOnlyThoseGo) {
  Serve(8);
  for (size_t i = 2; i < served_.size(); ++i) served_[i].seemsGone = true;  // L3 .. L8
  Lose(UplinkJudgement::kMinLostDatagrams, {"L1"});  // L2 answers and loses nothing
  for (uint32_t w = 1; w < UplinkJudgement::kLosingWindowsForFull; ++w) {
    EXPECT_TRUE(Window().empty());
    EXPECT_EQ(verdict_, Verdict::kLosing);
  }
  EXPECT_EQ(Window(), (Ids{"L8", "L7", "L6", "L5"}));
  EXPECT_EQ(verdict_, Verdict::kSeemingGoneLetGo);
  Ids letGo;
  for (uint32_t w = 0; w < UplinkJudgement::kLosingWindowsForFull; ++w) letGo = Window();
  EXPECT_EQ(letGo, (Ids{"L4", "L3"}));
  EXPECT_TRUE(WindowsFor(60 * kSecond).empty()) << "those that answer stay";
  EXPECT_EQ(served_.size(), 2u);
  EXPECT_EQ(judgement_.GetRoom(), 0u) << "no room learned from those that seem gone";

  // Losing in one window, then not: nobody goes.
  Add();
  served_.back().seemsGone = true;
  for (int i = 0; i < 10; ++i) {
    Lose(i % 2 == 0 ? kDatagrams / 10 : UplinkJudgement::kMinLostDatagrams - 1, {"L1"});
    EXPECT_TRUE(Window().empty());
  }
}

// Losses scattered through the windows (many runs of datagrams) by the older listeners
// together are a link that does not carry its load: full in two windows, not three. One run a
// window is what an outage leaves (the burst asked for after it, in each window it touches),
// and scatter by too few of them (one address, or under a third) is no link's: those take the
// windows they always took. Nobody joins as the losses begin here (see below for newcomers):
// the link, carrying all six for a while, begins to lose for other traffic on it.
TEST_F(UplinkJudgementTest, ScatteredLossesOfTheOlderTogetherMakeTheLinkFullSooner) {
  constexpr uint64_t kScattered = UplinkJudgement::kScatteredRuns;
  struct Case {
    const char* name;
    uint64_t runs;
    std::vector<std::string> scattering;  // those whose runs are `runs`, the rest one run
    uint32_t windowsToFull;
  };
  const Case cases[] = {
      {"scattered, all", kScattered, {}, 2},
      {"scattered, a third", kScattered, {"L1", "L2"}, 2},
      {"scattered, one", kScattered, {"L1"}, 3},
      {"runs of two", kScattered - 1, {}, 3},
      {"one run each", 1, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(6);
    EXPECT_TRUE(WindowsFor(3 * kSecond).empty());
    Lose(kDatagrams / 20, {}, 1);
    const std::vector<std::string> scattering =
        c.scattering.empty() ? std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "L6"}
                             : c.scattering;
    for (Served& listener : served_) {
      for (const std::string& id : scattering) {
        if (listener.id == id) listener.lossRuns = c.runs;
      }
    }
    for (uint32_t w = 1; w < c.windowsToFull; ++w) {
      EXPECT_TRUE(Window().empty()) << "window " << w;
      EXPECT_EQ(verdict_, Verdict::kLosing);
    }
    EXPECT_EQ(Window(), (Ids{"L6"}));
    EXPECT_EQ(verdict_, Verdict::kFullLosses);
    EXPECT_EQ(judgement_.GetRoom(), 5u);
  }
}

// A brief outage ends with a burst of requests, one run, in the one or two windows it touches;
// scattered losses in one window and a burst in the next are no two windows of scatter either.
TEST_F(UplinkJudgementTest, ABriefOutagesBurstIsNoScatterAndLetsNobodyGo) {
  Serve(4);
  for (int outage = 0; outage < 3; ++outage) {
    EXPECT_TRUE(WindowsFor(2 * kSecond).empty());
    Lose(100, {}, 1);
    EXPECT_TRUE(Window().empty());
    EXPECT_TRUE(Window().empty());
    Lose(0);
    EXPECT_TRUE(WindowsFor(2 * kSecond).empty());
    Lose(10, {}, UplinkJudgement::kScatteredRuns);
    EXPECT_TRUE(Window().empty());
    Lose(100, {}, 1);
    EXPECT_TRUE(Window().empty());
    Lose(0);
  }
  EXPECT_TRUE(Window().empty());
  EXPECT_EQ(judgement_.GetRoom(), 0u);
  EXPECT_TRUE(judgement_.MayJoin(100));
}

// One that answers and loses scattered datagrams beside some that seem gone lets those go in two
// windows; a burst of one run takes three, as any loss did.
TEST_F(UplinkJudgementTest, ScatteredLossesBesideSomeThatSeemGoneLetThoseGoSooner) {
  struct Case {
    const char* name;
    uint64_t runs;
    uint32_t windows;
  };
  const Case cases[] = {
      {"scattered", UplinkJudgement::kScatteredRuns, 2},
      {"one run", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(6);
    for (size_t i = 2; i < served_.size(); ++i) served_[i].seemsGone = true;  // L3 .. L6
    Lose(UplinkJudgement::kMinLostDatagrams, {"L1"}, c.runs);
    for (uint32_t w = 1; w < c.windows; ++w) {
      EXPECT_TRUE(Window().empty()) << "window " << w;
      EXPECT_EQ(verdict_, Verdict::kLosing);
    }
    EXPECT_EQ(Window(), (Ids{"L6", "L5", "L4"}));
    EXPECT_EQ(verdict_, Verdict::kSeemingGoneLetGo);
  }
}

// The uplink is in doubt in a window in which one of the older half of those that answer asked
// again for a few datagrams, alone or not; not when only newer ones lose, or one that seems gone
// (it answers nothing), or one asked for too few.
TEST_F(UplinkJudgementTest, AnOlderAnswererLosingPutsTheUplinkInDoubt) {
  struct Case {
    const char* name;
    std::vector<std::string> losing;
    uint64_t asked;
    bool inDoubt;
  };
  const Case cases[] = {
      {"the first alone", {"L1"}, UplinkJudgement::kMinLostDatagrams, true},
      {"the third alone", {"L3"}, UplinkJudgement::kMinLostDatagrams, true},
      {"the newest alone", {"L6"}, kDatagrams / 10, false},
      {"the second, which seems gone", {"L2"}, kDatagrams / 10, false},
      {"the first, too few", {"L1"}, UplinkJudgement::kMinLostDatagrams - 1, false},
      {"nobody", {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(6);
    served_[1].seemsGone = true;
    Lose(c.asked, c.losing.empty() ? std::vector<std::string>{"none"} : c.losing);
    EXPECT_TRUE(Window().empty());
    EXPECT_EQ(judgement_.DidAnOlderAnswererLose(), c.inDoubt);
    Lose(0);
    EXPECT_TRUE(Window().empty());
    EXPECT_FALSE(judgement_.DidAnOlderAnswererLose());
  }
}

// The host's own queue: most of a window's datagrams missed some listener for want of room (and
// it had kMinDatagramsJudged at least): full at once, the room what it carried. A few such
// datagrams, or a window of too few, say nothing.
TEST_F(UplinkJudgementTest, AHostQueueFullForMostOfAWindowIsFullAtOnce) {
  struct Case {
    const char* name;
    uint64_t datagrams;
    uint64_t shortFanOuts;
    Ids letGo;
  };
  const Case cases[] = {
      {"most short", 100, 51, {"L5", "L4"}},
      {"half short", 100, 50, {}},
      {"too few datagrams", 7, 7, {}},
      {"enough datagrams", 8, 8, {"L5", "L4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(5);
    EXPECT_EQ(Window(c.datagrams, c.shortFanOuts, 3), c.letGo);
    EXPECT_EQ(judgement_.GetRoom(), c.letGo.empty() ? 0u : 3u);
  }
}

// Newcomers that answer nothing (they vanished at once, or never ask) beside an older listener
// whose scattered losses began as they came: the link carried those served before them, so the
// newcomers go, those that seem gone first, half at most at once, and joins wait for room. The
// older listener's loss is its own path's trouble when it is an outage's burst, when nobody
// joined, when it began before the joins, or when only a newcomer loses.
TEST_F(UplinkJudgementTest, ALossThatCameWithNewcomersLetsThemGo) {
  struct Case {
    const char* name;
    const char* losing;
    uint64_t runs;
    int newcomers;
    // Windows from the newcomers' coming to the first of the losses (below 0: before it).
    int lossBegins;
    bool letGo;
  };
  constexpr uint64_t kScattered = UplinkJudgement::kScatteredRuns;
  const Case cases[] = {
      {"scattered, as they came", "L1", kScattered, 6, 0, true},
      {"scattered, a window after they came", "L1", kScattered, 6, 1, true},
      {"scattered, two windows after", "L1", kScattered, 6, 2, false},
      {"scattered, a window before", "L1", kScattered, 6, -1, false},
      {"an outage's burst", "L1", 1, 6, 0, false},
      {"nobody joined", "L1", kScattered, 0, 0, false},
      {"only a newcomer", "L10", kScattered, 6, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Add("10.0.0.100");  // the first listener's host: L1 asks, L2 .. L4 do not
    Add("10.0.0.100");
    Add("10.0.0.100");
    Add("10.0.0.100");
    EXPECT_TRUE(WindowsFor(3 * kSecond).empty());
    if (c.lossBegins < 0) {
      Lose(kDatagrams / 15, {c.losing}, c.runs);
      for (int w = 0; w < -c.lossBegins; ++w) EXPECT_TRUE(Window().empty());
      Serve(c.newcomers);
    } else {
      Serve(c.newcomers);
      for (int w = 0; w < c.lossBegins; ++w) EXPECT_TRUE(Window().empty());
      Lose(kDatagrams / 15, {c.losing}, c.runs);
    }
    // One that seems gone beside a loss lets it go in any case (see above): only where the
    // newcomers go for the loss.
    if (c.letGo) served_[5].seemsGone = true;  // L6
    Ids letGo;
    for (int w = 0; w < 6 && letGo.empty(); ++w) letGo = Window();
    if (!c.letGo) {
      EXPECT_TRUE(letGo.empty());
      EXPECT_TRUE(WindowsFor(20 * kSecond).empty());
      EXPECT_EQ(judgement_.GetRoom(), 0u);
      continue;
    }
    EXPECT_EQ(letGo, (Ids{"L6", "L10", "L9", "L8", "L7"}));
    EXPECT_EQ(verdict_, Verdict::kFullJoinedLoss);
    EXPECT_EQ(judgement_.GetRoom(), 5u);
    EXPECT_FALSE(judgement_.MayJoin(5));
    EXPECT_TRUE(Window().empty()) << "one window of loss after the first newcomers went";
    EXPECT_EQ(Window(), (Ids{"L5"}));
    EXPECT_EQ(judgement_.GetRoom(), 4u);
    Lose(0);
    EXPECT_TRUE(WindowsFor(20 * kSecond).empty());
  }
}

// When the older listeners lose together, scattered, as newcomers come (in the window they came
// or the next), the newcomers go at the end of that first window of losses: every window more
// costs each of them its share. Losses of another kind, or that began later, take the windows
// they always took.
TEST_F(UplinkJudgementTest, TheOlderLosingTogetherAsNewcomersComeLetThemGoInOneWindow) {
  constexpr uint64_t kScattered = UplinkJudgement::kScatteredRuns;
  struct Case {
    const char* name;
    uint64_t runs;
    std::vector<std::string> losing;  // of the older ones (empty: all five)
    int newcomers;
    int lossBegins;  // windows from the newcomers' coming to the first of the losses
    uint32_t windowsToFull;
    Verdict verdict;
    Ids letGo;
  };
  const Ids kNewcomers{"L8", "L7", "L6"};
  const Case cases[] = {
      {"together, as they came", kScattered, {}, 3, 0, 1, Verdict::kFullJoinedLoss, kNewcomers},
      {"together, a window after", kScattered, {}, 3, 1, 1, Verdict::kFullJoinedLoss, kNewcomers},
      {"together, two windows after", kScattered, {}, 3, 2, 2, Verdict::kFullLosses, {"L8"}},
      {"L1 alone, as they came", kScattered, {"L1"}, 3, 0, 2, Verdict::kFullJoinedLoss, kNewcomers},
      {"a burst, as they came", 1, {}, 3, 0, 3, Verdict::kFullLosses, kNewcomers},
      {"together, nobody joined", kScattered, {}, 0, 0, 2, Verdict::kFullLosses, {"L5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAgain();
    Serve(5);
    EXPECT_TRUE(WindowsFor(3 * kSecond).empty());
    Serve(c.newcomers);
    for (int w = 0; w < c.lossBegins; ++w) EXPECT_TRUE(Window().empty());
    std::vector<std::string> losing = c.losing;
    if (losing.empty()) losing = {"L1", "L2", "L3", "L4", "L5"};
    Lose(kDatagrams / 15, losing, c.runs);
    for (uint32_t w = 1; w < c.windowsToFull; ++w) EXPECT_TRUE(Window().empty()) << "window " << w;
    EXPECT_EQ(Window(), c.letGo);
    EXPECT_EQ(verdict_, c.verdict);
  }
}

// Behind a deep link queue nothing is lost and no send fails: the stream's own queue grows and
// every listener falls behind live. A growing backlog of more than a quarter second makes the
// uplink full at once, its room the share of the audio that went out; once the load is shed,
// the backlog shrinks and nobody else goes. A backlog that does not grow, or a small one, says
// nothing.
TEST_F(UplinkJudgementTest, AGrowingBacklogMakesTheUplinkFullAtOnceAndItsShareOfAudioTheRoom) {
  struct Case {
    const char* what;
    uint64_t waitingAtEnd;  // of 100 made, after 0 waiting
    size_t letGo;
  };
  const Case cases[] = {
      {"a third waits: 66% of 12 carried, 7 of them", 34, 5},
      {"a quarter or less waits", 25, 0},
      {"a moment's wait, drained", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    judgement_ = UplinkJudgement();
    served_.clear();
    waiting_ = waitingAtEnd_ = 0;
    made_ = 100;
    Serve(12);
    EXPECT_TRUE(Window().empty());
    waitingAtEnd_ = c.waitingAtEnd;
    const Ids letGo = Window();
    EXPECT_EQ(letGo.size(), c.letGo);
    if (c.letGo == 0) {
      EXPECT_EQ(verdict_, Verdict::kCarried);
      continue;
    }
    EXPECT_EQ(verdict_, Verdict::kFullBacklog);
    EXPECT_EQ(letGo, (Ids{"L12", "L11", "L10", "L9", "L8"}));  // the newest
    EXPECT_EQ(judgement_.GetRoom(), 7u);
    EXPECT_FALSE(judgement_.MayJoin(7));
    // The load shed, the backlog drains over the next windows: nobody else goes.
    for (uint64_t waiting : {30u, 20u, 10u, 0u}) {
      waitingAtEnd_ = waiting;
      EXPECT_TRUE(Window().empty());
    }
  }
  // A backlog that stays (the uplink carries all, the queue holds what it held) lets none go.
  judgement_ = UplinkJudgement();
  served_.clear();
  Serve(4);
  waiting_ = waitingAtEnd_ = 60;
  EXPECT_TRUE(Window().empty());
  EXPECT_TRUE(Window().empty());
  EXPECT_EQ(verdict_, Verdict::kCarried);
}

}  // namespace
}  // namespace audionet
