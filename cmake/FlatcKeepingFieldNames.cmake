# cmake -DFLATC=... -DFLAGS="..." -DOUT_DIR=... -DSCHEMA=... -P FlatcKeepingFieldNames.cmake
#
# Runs flatc on a schema whose field names are fixed by those who read them (listeners look
# fields up by these camelCase names, so renaming them would break them): flatc's warning that
# field names should be lowercase snake_case is left out, everything else it says is passed on,
# and its failure is the command's failure.

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${FLATC} ${flags} -o ${OUT_DIR} ${SCHEMA}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
set(kept "")
string(REPLACE "\n" ";" lines "${out}${err}")
foreach(line IN LISTS lines)
  if(line MATCHES "field names should be lowercase snake_case")
    continue()
  endif()
  # flatc heads its warnings with a line of its own: nothing left under it, it goes too.
  if(line MATCHES "^[ \t]*(warning:)?[ \t]*$")
    continue()
  endif()
  string(APPEND kept "${line}\n")
endforeach()
if(kept)
  message(NOTICE "${kept}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "flatc failed (${result}) on ${SCHEMA}")
endif()
