# Helpers shared by every module's CMakeLists.txt.
#
# orvane_add_module(<target> [DEPENDS <targets...>] [PRIVATE_DEPENDS <targets...>]
#                   [TEST_DEPENDS <targets...>])
#   A static library from every .cpp in the current folder (platform files picked by suffix:
#   *_posix.cpp off Windows, *_windows.cpp on Windows), include root at the repository top, so
#   headers are included as "kit/support/Status.h". Headers and sources for the module's own use
#   only live in its detail/ folder (built into the library the same way). When the folder has
#   tests/*.cpp and tests are on, also a test executable <target>_tests registered with CTest.
#   DEPENDS names the modules (and libraries) the module's public headers use; PRIVATE_DEPENDS
#   those only its sources use; TEST_DEPENDS what its tests add (the testing/ helpers among them).
#   A module names every module it includes directly: the layering test holds each #include
#   line to the module's own folder and the folders of the modules named here, and what is named
#   here to the module order (ORVANE_MODULE_ORDER in the top CMakeLists.txt).
#
# orvane_register_module(<target> <folder> DEPENDS <targets...> [TEST_DEPENDS <targets...>])
#   Records a module made without orvane_add_module (the header-only testing/ targets, the
#   plug-in's layers) for the layering test.
#
# orvane_write_layering_manifest(<file> ORDER <folders...> JUCE_FROM <folder>)
#   Writes the module order (lowest first) as "order: <folders>", the first module that may
#   include JUCE as "juce: <folder>", then every recorded module as "<folder>: <folders it
#   declares>", and for tests "<folder>/tests: <folders its tests add>": the layering test's
#   input.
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

function(orvane_register_module target folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS;TEST_DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANE_MODULES ${target})
  set_property(GLOBAL PROPERTY ORVANE_MODULE_FOLDER_${target} ${folder})
  set_property(GLOBAL PROPERTY ORVANE_MODULE_DEPENDS_${target} ${ARG_DEPENDS})
  set_property(GLOBAL PROPERTY ORVANE_MODULE_TEST_DEPENDS_${target} ${ARG_TEST_DEPENDS})
endfunction()

# The folders of the recorded modules among <targets>; libraries that are not modules (system
# libraries, generator expressions) have no folder and are left out.
function(orvane_module_folders out)
  set(folders "")
  foreach(dep ${ARGN})
    get_property(folder GLOBAL PROPERTY ORVANE_MODULE_FOLDER_${dep})
    if(folder)
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(JOIN folders " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

function(orvane_write_layering_manifest file)
  cmake_parse_arguments(ARG "" "JUCE_FROM" "ORDER" ${ARGN})
  list(JOIN ARG_ORDER " " order)
  get_property(modules GLOBAL PROPERTY ORVANE_MODULES)
  set(lines "order: ${order}\njuce: ${ARG_JUCE_FROM}\n")
  foreach(module ${modules})
    get_property(folder GLOBAL PROPERTY ORVANE_MODULE_FOLDER_${module})
    get_property(depends GLOBAL PROPERTY ORVANE_MODULE_DEPENDS_${module})
    get_property(test_depends GLOBAL PROPERTY ORVANE_MODULE_TEST_DEPENDS_${module})
    orvane_module_folders(depend_folders ${depends})
    orvane_module_folders(test_folders ${test_depends})
    string(APPEND lines "${folder}: ${depend_folders}\n${folder}/tests: ${test_folders}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${lines}")
endfunction()

function(orvane_add_module target)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE_DEPENDS;TEST_DEPENDS" ${ARGN})
  orvane_sources_in(sources ${CMAKE_CURRENT_SOURCE_DIR})
  orvane_sources_in(detail_sources ${CMAKE_CURRENT_SOURCE_DIR}/detail)
  add_library(${target} STATIC ${sources} ${detail_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPENDS})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  orvane_register_module(${target} ${folder} DEPENDS ${ARG_DEPENDS} ${ARG_PRIVATE_DEPENDS}
                         TEST_DEPENDS ${ARG_TEST_DEPENDS})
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
