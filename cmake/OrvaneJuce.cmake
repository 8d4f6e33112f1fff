# JUCE, compiled once.
#
# JUCE's modules are CMake INTERFACE libraries whose sources are compiled into every target that
# links them. Linked from several of our libraries and test programs they would be compiled many
# times over and clash at link time, so they are compiled into one static library, `orvane_juce`,
# and everything of ours links that library instead of a JUCE module:
#
#   target_link_libraries(<target> PUBLIC orvane_juce)
#
# `orvane_juce` carries the JUCE headers (as system headers, so our warning flags do not apply to
# them), the module-availability and configuration definitions every translation unit must agree
# on, and the system libraries the modules link.

find_package(JUCE CONFIG REQUIRED)  # no version: Debian's package accepts only an exact match

set(ORVANE_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils)

# Settings that change JUCE's classes or behaviour; one set for every translation unit.
set(ORVANE_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0
    JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0
    JUCE_VST3_CAN_REPLACE_VST2=0 JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_JACK=1
    # Tests pump the message loop themselves.
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=0
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)

add_library(orvane_juce_headers INTERFACE)
foreach(module IN LISTS ORVANE_JUCE_MODULES)
  target_include_directories(orvane_juce_headers SYSTEM INTERFACE
      $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(orvane_juce_headers INTERFACE
      $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
target_compile_definitions(orvane_juce_headers INTERFACE ${ORVANE_JUCE_DEFINITIONS})

add_library(orvane_juce STATIC)
set(juce_modules "")
foreach(module IN LISTS ORVANE_JUCE_MODULES)
  list(APPEND juce_modules juce::${module})
endforeach()
# Without JUCE's recommended configuration flags: for GCC and Clang they repeat CMake's defaults
# (-O3 for Release, -g -O0 for Debug) and would override a build that asks for less debug
# information, as the test passes do.
target_link_libraries(orvane_juce
    PRIVATE ${juce_modules} juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    PUBLIC orvane_juce_headers)
set_target_properties(orvane_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
# GCC 12 reports false dangling pointers inside juce::ListenerList.
target_compile_options(orvane_juce PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
if(ORVANE_SANITIZE)
  target_compile_options(orvane_juce PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(orvane_juce PUBLIC -fsanitize=address,undefined)
endif()
