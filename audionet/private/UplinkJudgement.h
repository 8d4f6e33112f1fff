#ifndef AUDIONET_PRIVATE_UPLINKJUDGEMENT_H
#define AUDIONET_PRIVATE_UPLINKJUDGEMENT_H

#include <cstdint>

#include "kit/support/IPAddress.h"
#include "kit/support/Queue.h"
#include "kit/support/String.h"

namespace audionet {

// Whether a unicast stream's uplink carries its listeners, judged a window (kWindowMicros) at a
// time from what the listeners and the system say, and who goes when it does not.
//
// Two signals, either of which finds the uplink full:
// - The listeners' loss reports. A listener's resend requests are the datagrams it missed. A
//   listener loses in a window when it asked again for a share of the window's datagrams
//   (kLossShareDivisor, at least kMinLostDatagrams). When the listeners served longest (the
//   older half of those that answer, at least two: one that seems gone reports nothing) lose
//   together (from kMinLosingAddresses addresses at least, and
//   from a third of their addresses) in kLosingWindowsForFull windows in a row, the link is full:
//   a link's queue, a switch or an access point drops the datagrams of all of them alike. When
//   their losses are scattered through the windows (kScatteredRuns runs at least, see
//   AudioNetUDPSenderGateway::GetLossRuns), kScatteredWindowsForFull windows in a row are
//   enough: an outage ends in one run of requests, a link that does not carry its load loses a
//   datagram here and there all the time. One listener (or one address) losing alone is its own
//   path's trouble and lets no listener that answers go. Listeners at one address share their
//   path: they count as one.
// - Listeners that seem gone beside one that answers and loses. When a listener of the older
//   half of those that answer asks again for kMinLostDatagrams or more (whatever their share) in
//   kLosingWindowsForFull windows in a row (kScatteredWindowsForFull when its losses are
//   scattered) while some served listeners seem gone, those that seem gone go (at most half of
//   those served at once): they hear nothing and say nothing, and
//   where few listeners answer, their datagrams may be all that fills the link. The room is not
//   learned from it.
// - The host's own queue: most of the window's datagrams missed some listener for want of room
//   in the socket or the host's queue (a send would block, or the system had no buffer space),
//   kMinDatagramsJudged at least. Then the room is what the window carried, at once.
// - Newcomers beside a loss that came with them: when an older listener that answers loses a
//   share of its datagrams, scattered (kScatteredRuns runs at least), in kScatteredWindowsForFull
//   windows in a row, and listeners joined in the window before those losses began or in their
//   first window, the link carried those served before and not the newcomers: those beyond go,
//   those that seem gone first, for as long as the losses go on (kJoinedLossWindows windows at
//   most). Where the newcomers answer nothing (they vanished at once, or ask for nothing) the
//   older listener is the only one to say so. When the older listeners lose so together (as
//   above, scattered), the first window of the losses is enough: the newcomers are the load that
//   came as the link began to lose, and each window more costs every one of them its share. A
//   listener losing alone otherwise, or for longer, is its own path's trouble, and an outage's
//   burst is no scatter.
// - The stream's own backlog: behind a deep link queue nothing is lost and no send fails, the
//   socket only takes the datagrams later and later, and the audio the stream made waits in the
//   sender's own queue, every listener falling further behind live. When more than a
//   1/kBacklogShareDivisor of a window's audio waits at its end, and more of it than at its
//   start (by a 1/kBacklogGrowthDivisor of what was made at least), the uplink is full at once:
//   its room is the share of the window's audio that went out, times those served. Once the
//   load is shed the backlog shrinks, and a shrinking backlog finds nothing.
// When full, the room is learned: the listeners the link carried before it began to lose (those
// served through the last window without loss, fewer as they left), those served before the
// newcomers came, or what the host's queue carried, always fewer than those served. Those beyond
// it go at once: first any that seem gone (their TCP peer is silent, see
// AudioNetTCPSession::SeemsGone), then the newest; never more than half of those served at once,
// never the last one. Until a listener leaves, newcomers beyond the room are refused (MayJoin);
// after kProbeIntervalMicros at the room without a window of loss, the room grows by one
// listener.
//
// Threads: one (the server's). Times are the caller's (the kit's monotonic clock).
class UplinkJudgement {
 public:
  // The span judged at once: a few hundred datagrams of a stream, so that a moment's loss is a
  // few of them.
  static constexpr uint64_t kWindowMicros = 1000 * 1000;
  // A window, or a listener's part of it, with fewer datagrams than this says nothing.
  static constexpr uint64_t kMinDatagramsJudged = 8;
  // A listener loses in a window when it asked again for at least 1/kLossShareDivisor of the
  // datagrams sent to it (2%) and for kMinLostDatagrams at least. One listener more than a link
  // carries costs each of n listeners about 1/n of their datagrams (6% at 16 where 15 fit, 2%
  // at 50 where 49 fit), more once their resends add to it; a healthy LAN loses far less.
  static constexpr uint64_t kLossShareDivisor = 50;
  static constexpr uint64_t kMinLostDatagrams = 3;
  // Losing together: at least this many addresses of the older listeners, and at least a
  // 1/kLosingShareDivisor of them.
  static constexpr uint32_t kMinLosingAddresses = 2;
  static constexpr uint32_t kLosingShareDivisor = 3;
  // Windows of loss in a row that make the link full. A brief outage (2-3 s) ends with one burst
  // of resend requests for the datagrams still cached (a third of a second of them), within one
  // window or two that it straddles; a link that does not carry its listeners loses every window.
  static constexpr uint32_t kLosingWindowsForFull = 3;
  // A listener's losses are scattered when they form at least this many runs (datagrams sent one
  // right after the other make one run): an outage's burst is one run in each window it
  // touches. Scattered losses of the older listeners together make the link full in
  // kScatteredWindowsForFull windows in a row, two: one window's scatter may be chance.
  static constexpr uint64_t kScatteredRuns = 3;
  static constexpr uint32_t kScatteredWindowsForFull = 2;
  // How long such losses, from their first window, still count as coming with the listeners
  // that joined as they began: the newcomers' load shows at once, and letting them go half at a
  // time takes a few windows.
  static constexpr uint32_t kJoinedLossWindows = 8;
  // A backlog is judged when more than 1/kBacklogShareDivisor of the window's audio waits at its
  // end (a quarter second: longer than a busy turn of the loop), and it grew by more than
  // 1/kBacklogGrowthDivisor of what the window made.
  static constexpr uint64_t kBacklogShareDivisor = 4;
  static constexpr uint64_t kBacklogGrowthDivisor = 20;
  // How long the uplink carries its learned room before one more listener may try: rarely
  // enough that the listeners there seldom pay for a probe, and one listener at a time.
  static constexpr uint64_t kProbeIntervalMicros = 30ULL * 1000 * 1000;

  // One listener served through the window: its session's id, its address, the new datagrams
  // sent to it in the window, those it asked again for and the runs they form, and whether its
  // TCP peer seems gone.
  struct Listener {
    kit::String id;
    kit::IPAddress address;
    uint64_t sent = 0;
    uint64_t askedAgain = 0;
    uint64_t lossRuns = 0;
    bool seemsGone = false;
  };
  // The window's new datagrams, those of them that missed some listener for want of room in the
  // host's queue, and the sends to listeners that went; the stream's uploads made in the window
  // and those waiting in the sender's own queue at its start and at its end.
  struct Window {
    uint64_t datagrams = 0;
    uint64_t shortFanOuts = 0;
    uint64_t sends = 0;
    uint64_t made = 0;
    uint64_t waitingAtStart = 0;
    uint64_t waitingAtEnd = 0;
  };
  enum class Verdict {
    kCarried,
    kLosing,
    kFullLosses,
    kFullJoinedLoss,
    kFullHostQueue,
    kFullBacklog,
    kSeemingGoneLetGo
  };

  // Judges a window that ended at `now`. listeners: those served, the first to come first.
  // retLetGo gets the ids of those to let go, in the order they should go.
  Verdict Judge(const kit::Queue<Listener>& listeners, const Window& window, uint64_t now,
                kit::Queue<kit::String>& retLetGo);
  // Whether one more listener may join while numServed are served.
  bool MayJoin(uint32_t numServed) const { return room_ == 0 || numServed < room_; }
  // The listeners the uplink carries, once learned (0: not learned).
  uint32_t GetRoom() const { return room_; }
  // Windows of loss in a row so far.
  uint32_t GetNumLosingWindows() const { return losingWindows_; }
  // Whether, in the last window judged, one of the older half of those that answer asked again
  // for kMinLostDatagrams or more: the uplink is in doubt, and those that vanished are best
  // found soon (AudioNetTCPSession::ProbeSoon).
  bool DidAnOlderAnswererLose() const { return olderAnswererLost_; }

 private:
  // The listeners the window's audio went out for, when the stream falls behind (0: it does not).
  static uint32_t BacklogRoom(const Window& window, uint32_t numServed);
  // Whether the older listeners lose together in this window; retScattered: whether enough of
  // them to lose together lost scattered datagrams.
  static bool OlderListenersLoseTogether(const kit::Queue<Listener>& listeners, bool& retScattered);
  static bool Loses(const Listener& listener);
  static bool IsScattered(const Listener& listener) { return listener.lossRuns >= kScatteredRuns; }
  // Whether one of the older half of those that answer loses; retScattered: whether one of
  // those losing lost scattered datagrams; retLosesAShareScattered: whether one of them lost a
  // share of its datagrams (Loses), scattered.
  static bool OlderAnswererLoses(const kit::Queue<Listener>& listeners, bool& retScattered,
                                 bool& retLosesAShareScattered);
  // Whether the losses since the last quiet window came with listeners that joined in the
  // window before they began or in their first window, and numServed still holds some of them.
  bool LossCameWithNewcomers(uint32_t numServed) const;
  // The number of the older half of those that answer (see OlderListenersLoseTogether).
  static uint32_t NumOlderAnswering(const kit::Queue<Listener>& listeners);
  // Fills retLetGo with those that seem gone, the newest first, at most half of those served.
  static void LetGoSeemingGone(const kit::Queue<Listener>& listeners,
                               kit::Queue<kit::String>& retLetGo);
  // Learns the room and fills retLetGo with those beyond it.
  void LetGoBeyond(uint32_t room, const kit::Queue<Listener>& listeners, uint64_t now,
                   kit::Queue<kit::String>& retLetGo);

  uint32_t room_ = 0;
  uint64_t roomTime_ = 0;
  uint32_t losingWindows_ = 0;
  // Of those, the latest in a row in which the losses were scattered.
  uint32_t scatteredWindows_ = 0;
  // Windows in a row in which an answering listener lost beside some that seem gone, and the
  // latest of them in a row in which its losses were scattered.
  uint32_t seemingGoneWindows_ = 0;
  uint32_t seemingGoneScatteredWindows_ = 0;
  bool olderAnswererLost_ = false;
  // Windows since the last one in which none of the older answerers lost a share, scattered;
  // the listeners served through that window (0: none yet) and at the end of the first window
  // since; windows in a row of such losses since the last let go.
  uint32_t windowsSinceQuiet_ = 0;
  uint32_t numQuiet_ = 0;
  uint32_t numAtLossStart_ = 0;
  uint32_t answererScatteredWindows_ = 0;
  // Listeners served at the end of the window before (the start of this one).
  uint32_t numAtWindowStart_ = 0;
  // Listeners served through the last window without loss (0: none yet).
  uint32_t numCarried_ = 0;
};

}  // namespace audionet

#endif
