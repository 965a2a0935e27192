# What scripts/demo builds (target vekta_demo) holds every program the demo
# starts, and nothing from tests/. A developer's tree has every program built,
# so a program added to the demo but not to its target would fail only on a
# new user's fresh clone; a test pulled into the target would make that first
# build slow again.
#
#   cmake -DNINJA=<ninja> -DSOURCE_DIR=<source> -DBUILD_DIR=<build> -P demo_build.cmake
execute_process(COMMAND ${NINJA} -t commands vekta_demo
  WORKING_DIRECTORY ${BUILD_DIR}
  OUTPUT_VARIABLE commands ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja cannot list the demo's build: ${error}")
endif()
# Paths in either tree by their place in it, whatever the trees are called.
string(REPLACE "${BUILD_DIR}/" "<build>/" commands "${commands}")
string(REPLACE "${SOURCE_DIR}/" "<source>/" commands "${commands}")
string(REPLACE ";" "," commands "${commands}")
string(REPLACE "\n" ";" commands "${commands}")

set(faults)
foreach(command IN LISTS commands)
  if(command MATCHES "<source>/tests/|<build>/tests/| tests/")
    string(REGEX MATCH " -o [^ ]+" output "${command}")
    if(NOT output)
      string(SUBSTRING "${command}" 0 120 output)
    endif()
    list(APPEND faults "builds from tests/: ${output}")
  endif()
endforeach()

# The programs the script starts, and the bridge and bank library that the
# kiosk runs from bin/sber beside itself.
file(STRINGS ${SOURCE_DIR}/scripts/demo lines REGEX "\\$build/bin/")
set(programs sber/vekta_sber sber/libpilot_nt.so)
foreach(line IN LISTS lines)
  string(REGEX MATCHALL "\\$build/bin/[A-Za-z0-9_./-]+" started "${line}")
  foreach(path IN LISTS started)
    string(REPLACE "$build/bin/" "" path "${path}")
    list(APPEND programs ${path})
  endforeach()
endforeach()
foreach(program IN LISTS programs)
  string(REPLACE "." "\\." pattern "${program}")
  if(NOT commands MATCHES " -o bin/${pattern}( |;|$)")
    list(APPEND faults "does not build bin/${program}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "vekta_demo:\n  ${text}")
endif()
list(JOIN programs ", " text)
message(STATUS "vekta_demo builds ${text}, and nothing from tests/")
