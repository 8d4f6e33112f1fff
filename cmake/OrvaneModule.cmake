# Helpers shared by every module's CMakeLists.txt.
#
# orvane_add_module(<target> DEPENDS <targets...>)
#   A static library from every .cpp in the current folder (platform files picked by suffix:
#   *_posix.cpp off Windows, *_windows.cpp on Windows), include root at the repository top, so
#   headers are included as "kit/support/Status.h". When the folder has tests/*.cpp and tests are
#   on, also a test executable <target>_tests registered with CTest.
#
# ORVANE_NET_SYSTEM_LIBS
#   The system libraries that socket and interface code links on this platform (ws2_32 and
#   iphlpapi on Windows, nothing elsewhere): `orvane_add_module(kit_net DEPENDS kit_support
#   ${ORVANE_NET_SYSTEM_LIBS})`. A generator expression such as
#   `$<$<PLATFORM_ID:Windows>:ws2_32>` in DEPENDS works as well.

set(ORVANE_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Woverloaded-virtual -Wold-style-cast -Wcast-align -Wformat=2
    -Wimplicit-fallthrough -Werror)

function(orvane_sources_in out dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

if(WIN32)
  set(ORVANE_NET_SYSTEM_LIBS ws2_32 iphlpapi)
else()
  set(ORVANE_NET_SYSTEM_LIBS "")
endif()

# Instrumentation is a link requirement too: whatever links an instrumented static library needs
# the sanitizer runtimes, so libraries pass the link flags on (PUBLIC).
function(orvane_apply_flags target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(link_scope PRIVATE)
  else()
    set(link_scope PUBLIC)
  endif()
  target_compile_options(${target} PRIVATE ${ORVANE_WARNING_FLAGS})
  if(ORVANE_FUZZ)
    # Coverage feedback for libFuzzer in every kit object; the fuzz programs add the driver.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} ${link_scope} -fsanitize=address,undefined)
  elseif(ORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} ${link_scope} -fsanitize=address,undefined)
  endif()
endfunction()

function(orvane_find_gtest)
  if(CMAKE_CROSSCOMPILING AND EXISTS /usr/src/googletest)
    # No GoogleTest is installed for the target; Debian ships its source, so build it here.
    if(NOT TARGET gtest)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endfunction()

function(orvane_add_module target)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS" ${ARGN})
  orvane_sources_in(sources ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  orvane_apply_flags(${target})
  if(ORVANE_BUILD_TESTS)
    orvane_sources_in(test_sources ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    if(test_sources)
      add_executable(${target}_tests ${test_sources})
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPENDS}
                            GTest::gtest_main GTest::gmock)
      orvane_apply_flags(${target}_tests)
      # Listing the tests under wine can take seconds while the wineserver starts.
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                           PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
