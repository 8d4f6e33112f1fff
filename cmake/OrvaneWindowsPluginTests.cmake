# The plug-in core's Windows tests, in the cross-built (wine) pass, which leaves JUCE and the
# plug-in out: what runs only on Windows (a thread's priority as the system reports it, the log
# file's lock and handles shared by writers) is tested there on the plug-in's own code, compiled
# into one test program, plugin_windows_tests, from plugin/tests/*_windows.cpp.
#
# JUCE's core module alone, compiled for the target from Debian's JUCE sources into
# `orvane_windows_juce_core` (JUCE's CMake package is a host one, not for the target). fmt is used
# header only (FMT_HEADER_ONLY) from Debian's headers, which are plain C++; spdlog, which the
# plug-in's logger is made of, has no target build, so the test program defines the logging
# function the plug-in's files call (writeLogLine, plugin/Logging.h) itself.

find_path(ORVANE_JUCE_MODULES_DIR juce_core/juce_core.cpp PATHS /usr/share/juce/modules
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(ORVANE_FMT_HEADERS_DIR fmt/core.h PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_library(orvane_windows_juce_core STATIC ${ORVANE_JUCE_MODULES_DIR}/juce_core/juce_core.cpp)
target_include_directories(orvane_windows_juce_core SYSTEM PUBLIC ${ORVANE_JUCE_MODULES_DIR})
target_compile_definitions(orvane_windows_juce_core PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_MODULE_AVAILABLE_juce_core=1
    JUCE_STANDALONE_APPLICATION=0 JUCE_USE_CURL=0
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)
# The system libraries juce_core declares for mingw.
target_link_libraries(orvane_windows_juce_core PUBLIC
    uuid wsock32 wininet version ole32 ws2_32 oleaut32 imm32 comdlg32 shlwapi rpcrt4 winmm)
# JUCE's own code, not ours: its warnings are not held to our flags.
target_compile_options(orvane_windows_juce_core PRIVATE -w)

# fmt's headers alone: /usr/include as a whole would bring the host's C library headers in.
set(orvane_fmt_include ${CMAKE_BINARY_DIR}/windows-fmt-include)
file(MAKE_DIRECTORY ${orvane_fmt_include})
file(CREATE_LINK ${ORVANE_FMT_HEADERS_DIR}/fmt ${orvane_fmt_include}/fmt SYMBOLIC)

orvane_sources_in(plugin_windows_test_sources ${PROJECT_SOURCE_DIR}/plugin/tests)
list(FILTER plugin_windows_test_sources INCLUDE REGEX "_windows\\.cpp$")
add_executable(plugin_windows_tests ${plugin_windows_test_sources}
               ${PROJECT_SOURCE_DIR}/plugin/ThreadCallbackMechanism.cpp
               ${PROJECT_SOURCE_DIR}/plugin/SharedLogFile.cpp
               ${PROJECT_SOURCE_DIR}/plugin/AppendOnlyFile_windows.cpp
               ${PROJECT_SOURCE_DIR}/plugin/LogFileLock.cpp
               ${PROJECT_SOURCE_DIR}/plugin/LogFileLock_windows.cpp)
target_include_directories(plugin_windows_tests SYSTEM PRIVATE ${orvane_fmt_include})
target_compile_definitions(plugin_windows_tests PRIVATE FMT_HEADER_ONLY=1)
target_link_libraries(plugin_windows_tests PRIVATE orvane_windows_juce_core kit_system kit_support
                                                   GTest::gtest_main)
orvane_apply_flags(plugin_windows_tests)
gtest_discover_tests(plugin_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300)
