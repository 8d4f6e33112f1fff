// orvane-ramp-source: a JACK client that plays the end-to-end test's known signal
// (TestSignal.h) on two output ports and connects them to the ports named on the command line.
// Runs until SIGINT or SIGTERM.
//
//   orvane-ramp-source LEFT_DESTINATION RIGHT_DESTINATION

#include <jack/jack.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "plugin/formats/tests/TestSignal.h"

namespace {

// The only state shared between requestStop and main's pause loop. A volatile sig_atomic_t can be
// written safely from a signal handler.
volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag. The JACK client is closed by main once pause returns and the loop sees the
// flag.
void requestStop(int) { stopRequested = 1; }

struct Source {
  jack_port_t* left = nullptr;
  jack_port_t* right = nullptr;
  // The absolute frame number, kept across periods so each period continues the ramp where the
  // last one ended. It starts at 0, so the first period played begins at place 0.
  uint64_t frame = 0;
};

// JACK's process thread: lock-free, no allocation
int process(jack_nframes_t numFrames, void* arg) {
  auto* source = static_cast<Source*>(arg);
  auto* left = static_cast<float*>(jack_port_get_buffer(source->left, numFrames));
  auto* right = static_cast<float*>(jack_port_get_buffer(source->right, numFrames));
  // frame advances once per frame written, so the next call starts at the following place.
  for (jack_nframes_t i = 0; i < numFrames; ++i, ++source->frame) {
    left[i] = orvane::testsignal::Left(source->frame);
    right[i] = orvane::testsignal::Right(source->frame);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LEFT_DESTINATION RIGHT_DESTINATION\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  jack_status_t status;
  // JackNoStartServer makes the open fail instead of launching a server. status then carries the
  // reason printed below.
  jack_client_t* client = jack_client_open("orvane-ramp", JackNoStartServer, &status);
  if (client == nullptr) {
    std::fprintf(stderr, "orvane-ramp-source: no JACK server (status 0x%x)\n",
                 static_cast<unsigned>(status));
    return 1;
  }
  // Lives on main's stack and is handed to the process callback by address. The client is closed
  // before main returns, so the callback never outlives it.
  Source source;
  source.left = jack_port_register(client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  source.right = jack_port_register(client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  // Short-circuit order matters: the callback is set before activation, and ports are connected
  // only once the client is active. Left is connected before right, so the channels may start at
  // different frames.
  if (source.left == nullptr || source.right == nullptr ||
      jack_set_process_callback(client, process, &source) != 0 || jack_activate(client) != 0 ||
      jack_connect(client, jack_port_name(source.left), argv[1]) != 0 ||
      jack_connect(client, jack_port_name(source.right), argv[2]) != 0) {
    std::fprintf(stderr, "orvane-ramp-source: cannot play into %s and %s\n", argv[1], argv[2]);
    jack_client_close(client);
    return 1;
  }
  std::printf("orvane-ramp-source: playing into %s and %s\n", argv[1], argv[2]);
  // Flushed so the line reaches a piped reader before the program blocks in pause().
  std::fflush(stdout);
  while (!stopRequested) pause();
  // Closing the client stops the process callback before source goes out of scope.
  jack_client_close(client);
  return 0;
}
