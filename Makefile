# Orvane sender: two commands for a fresh Debian 12 machine.
#   make run    installs what is missing, builds the Release plug-in (build-release/), installs
#               its LV2 and VST3 bundles in ~/.lv2 and ~/.vst3 and runs it until Ctrl-C
#   make test   installs what is missing, builds and runs every test pass
# Each pass builds in a folder of its own: build/ (all tests), build-asan/ (kit under ASan and
# UBSan), build-asan-plugin/ (the plug-in's bundles under ASan and UBSan), build-fuzz/ (libFuzzer targets), build-windows/ (kit, engine and the plug-in core's Windows tests cross-built, tests under wine),
# build-tsan/ (the threaded modules' tests under ThreadSanitizer), build-tsan-plugin/ (the
# level meters' tests, with JUCE, under ThreadSanitizer).

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := run
# The passes share the cores: one at a time, each as parallel as the machine allows.
.NOTPARALLEL:

JOBS ?= $(shell nproc)
CTEST_JOBS ?= 4
FUZZ_SECONDS ?= 20
# The test builds keep line tables only (-g1): enough for sanitizer reports and crash traces, and
# a third cheaper to compile than full debug information. Builds made by hand keep the default.
LINE_TABLES_ONLY := -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1
CMAKE_GENERATE := cmake -S . -G Ninja -Wno-dev
CMAKE_GENERATE_TESTS := $(CMAKE_GENERATE) $(LINE_TABLES_ONLY)
# The main pass tests the optimisation `make run` ships (Release: -O3), with line tables added.
RELEASE_WITH_LINE_TABLES := -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O3 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -g1 -DNDEBUG"
# A test that fails is run once more: the run ends with the tests that failed both times, and
# then with those that failed once (scripts/test-failures), so that neither goes unseen.
CTEST_COMMAND := ctest --output-on-failure --no-tests=error --repeat until-pass:2 -j $(CTEST_JOBS) \
  --test-dir
CTEST := scripts/netns-run $(CTEST_COMMAND)
WINEPREFIX_DIR := $(CURDIR)/build-windows/wineprefix
PASSES := main asan fuzz windows tsan

.PHONY: run test _deps $(addprefix _pass-,$(PASSES))

# The Standalone app where there is a display and a sound card, else the plug-in headless in
# jalv on a JACK server with the dummy driver (scripts/run-plugin says which).
run: _deps
	$(CMAKE_GENERATE) -B build-release -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target OrvaneSender_All
	scripts/run-plugin build-release/plugin/formats/OrvaneSender_artefacts/Release

# Every pass runs even when an earlier one failed, so one CI run shows all failures. Each pass's
# output is also kept in build-logs/PASS.log; the run ends with what failed in each pass
# (scripts/test-failures), then each pass's result and time.
test: _deps
	@failed=0; summary=""; failures=""; mkdir -p build-logs; \
	for pass in $(PASSES); do \
	  start=$$(date +%s); \
	  if $(MAKE) --no-print-directory _pass-$$pass 2>&1 | tee build-logs/$$pass.log; then \
	    result=ok; \
	    flaky=$$(scripts/test-failures --passed build-logs/$$pass.log || true); \
	    heading="== tests of the $$pass pass that passed only when run again"; \
	    [ -z "$$flaky" ] || failures+=$$'\n'"$$heading"$$'\n'"$$flaky"$$'\n'; \
	  else \
	    result=FAILED; failed=1; \
	    failures+=$$'\n'"== what failed in the $$pass pass (whole output:"; \
	    failures+=" build-logs/$$pass.log)"$$'\n'; \
	    failures+=$$(scripts/test-failures build-logs/$$pass.log || true)$$'\n'; \
	  fi; \
	  summary+=$$(printf '%-8s %-6s %5s s' $$pass $$result $$(( $$(date +%s) - start )))$$'\n'; \
	done; \
	printf '%s\n== test passes\n%s' "$$failures" "$$summary"; \
	exit $$failed

_deps:
	scripts/install-deps

# Everything, built as `make run` ships it, with the whole test suite.
_pass-main:
	$(CMAKE_GENERATE) -B build $(RELEASE_WITH_LINE_TABLES) -DORVANE_BUILD_TESTS=ON
	cmake --build build -j $(JOBS)
	$(CTEST) build

# The kit under AddressSanitizer and UndefinedBehaviorSanitizer (unoptimised: clearer reports),
# then the plug-in's bundles.
_pass-asan:
	CC=gcc CXX=g++ $(CMAKE_GENERATE_TESTS) -B build-asan -DCMAKE_BUILD_TYPE=Debug \
	  -DORVANE_SANITIZE=ON -DORVANE_KIT_ONLY=ON -DORVANE_BUILD_TESTS=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) build-asan
	# The plug-in's LV2 and VST3 bundles built under both sanitizers (with all they link, JUCE
	# included) and loaded and unloaded 20 times in each format by the test host; only what
	# that needs is built.
	CC=gcc CXX=g++ $(CMAKE_GENERATE_TESTS) -B build-asan-plugin -DCMAKE_BUILD_TYPE=Debug \
	  -DORVANE_SANITIZE=ON -DORVANE_BUILD_TESTS=ON
	cmake --build build-asan-plugin -j $(JOBS) --target plugin_formats_tests
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) build-asan-plugin/plugin/formats -R 'LoadsAndUnloadsTwentyTimes'

# Every libFuzzer target: its committed seeds, then FUZZ_SECONDS of fuzzing each.
_pass-fuzz:
	CC=clang CXX=clang++ $(CMAKE_GENERATE_TESTS) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_FUZZ=ON -DORVANE_KIT_ONLY=ON -DORVANE_BUILD_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)
	scripts/netns-run scripts/fuzz-run build-fuzz $(FUZZ_SECONDS)

# The kit and the streaming engine cross-built for Windows, with the plug-in core's Windows tests
# on a juce_core of their own; ctest runs the .exe tests under wine, all sharing one wineserver
# (started in the namespace, stopped afterwards, so that nothing outlives the pass). A Windows
# program cannot change the namespace, so scripts/netns-control prepares it and makes the changes
# the discovery network tests ask for; those tests change it and join the discovery groups, so
# they run after the rest, one at a time.
WINDOWS_NAMESPACE_TESTS := ^AudioNetDiscoveryNetworkTest\.
_pass-windows:
	$(CMAKE_GENERATE_TESTS) -B build-windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DORVANE_KIT_ONLY=ON \
	  -DORVANE_WITH_ENGINE=ON -DORVANE_BUILD_TESTS=ON -DORVANE_WINDOWS_PLUGIN_TESTS=ON
	cmake --build build-windows -j $(JOBS)
	scripts/wine-run --prefix $(WINEPREFIX_DIR) --init
	scripts/netns-run scripts/netns-control scripts/wine-run --prefix $(WINEPREFIX_DIR) \
	  --with-server bash -c 'status=0; \
	    $(CTEST_COMMAND) build-windows -E "$(WINDOWS_NAMESPACE_TESTS)" || status=1; \
	    $(CTEST_COMMAND) build-windows -R "$(WINDOWS_NAMESPACE_TESTS)" -j 1 || status=1; \
	    exit $$status'

# The threaded modules under ThreadSanitizer: the system module (watcher, signal dispatch, kit
# threads, callback mechanisms), the engine's real-time funnel (audio, pickup and dispatch
# threads), its filter threads (a server's thread and a filter thread per stream) and its
# streaming server (the transceiver thread beside the owner's threads and its dispatch thread),
# and the engine's end-to-end test against the wire listener (real traffic through all of them),
# which need no JUCE. Only their test programs are built: the rest runs on one thread per
# server. Then the level meters (the audio thread pushes, the host's thread prepares and replaces
# meters while the shared timer drains them on the message thread) and the plug-in core
# (subscriber lists shared by threads, the settings poll, logging, the sender prepared and
# restored on the host's thread while the editor's work goes on) and the editor (the host's
# notifications brought to the screens on the message thread while the editor opens and closes)
# and the processor (instances made and dropped around the shared server, prepared, processing
# and restored) in a build of their own with JUCE compiled in, instrumented; only those five
# test programs are built, so ctest skips the plug-in test programs that were not, and the
# plug-in formats' tests (bundles, hosts), which are not built there.
TSAN_TEST_DIRS := kit/system audionet/realtime audionet/juce audionet/private testing/listener
_pass-tsan:
	CC=gcc CXX=g++ $(CMAKE_GENERATE_TESTS) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_KIT_ONLY=ON -DORVANE_WITH_ENGINE=ON -DORVANE_BUILD_TESTS=ON \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build-tsan -j $(JOBS) --target kit_system_tests kit_system_signal_child \
	  audionet_realtime_tests audionet_juce_tests audionet_private_tests audionet_tests \
	  orvane_wire_listener_tests orvane_wire_listener_endtoend_tests wire-listener
	for dir in $(TSAN_TEST_DIRS); do \
	  TSAN_OPTIONS=halt_on_error=1 $(CTEST) build-tsan/$$dir; \
	done
	# The streaming server's own tests: its folder's test list also names the subfolders' tests,
	# which the loop above ran (or did not build).
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) build-tsan/audionet -R '^AudioNetServerTest\.'
	CC=gcc CXX=g++ $(CMAKE_GENERATE_TESTS) -B build-tsan-plugin -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_BUILD_TESTS=ON -DCMAKE_C_FLAGS=-fsanitize=thread \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build-tsan-plugin -j $(JOBS) --target plugin_meter_tests plugin_ui_meter_tests \
	  plugin_tests plugin_ui_tests plugin_processor_tests
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) build-tsan-plugin/plugin -E '_NOT_BUILT$$|^plugin_formats_'
