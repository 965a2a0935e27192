# Code under ThreadSanitizer runs several times slower.
if(VEKTA_TSAN)
  set(VEKTA_TEST_TIMEOUT 600)
  set(VEKTA_TEST_DISCOVERY_TIMEOUT 300)
else()
  set(VEKTA_TEST_TIMEOUT 120)
  set(VEKTA_TEST_DISCOVERY_TIMEOUT 60)
endif()

# The two mains, each compiled once per build. The test programs export
# VEKTA_TEST_BIN_DIR from this, so tests find the programs they start.
function(vekta_test_main kind)
  set(target vekta_test_main_${kind})
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/${kind}_main.cpp)
  set_property(GLOBAL APPEND PROPERTY VEKTA_TEST_TARGETS ${target})
  target_compile_definitions(${target} PRIVATE VEKTA_BUILD_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  target_link_libraries(${target} PUBLIC GTest::gtest GTest::gmock)
  if(kind STREQUAL "gui")
    target_link_libraries(${target} PUBLIC Qt6::Widgets Qt6::Test)
  else()
    target_link_libraries(${target} PUBLIC Qt6::Core)
  endif()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

# vekta_add_test(<name> [GUI] SOURCES ... LIBS ...)
#
# The cases of <name> join the test program of their tests/ folder:
# test_<folder> for the plain tests, test_<folder>_gui for those that need a
# QApplication (tests/support/gui_main.cpp). A few large programs build and
# link far faster than one per test, and CTest still runs every case in a
# process of its own. <name> stays a target of its own (an object library of
# its sources), so add_dependencies and target_compile_definitions on it work
# as before and reach only its sources.
#
# All tests run offscreen with a private data folder, so no test touches the
# real /var/lib/vekta. Each case carries its tests/ folder's name as a CTest
# label (ctest -L kiosk).
function(vekta_add_test name)
  cmake_parse_arguments(T "GUI" "" "SOURCES;LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(T_GUI)
    set(kind gui)
    set(program test_${folder}_gui)
  else()
    set(kind core)
    set(program test_${folder})
  endif()

  if(NOT TARGET ${program})
    vekta_test_main(${kind})
    add_executable(${program} $<TARGET_OBJECTS:vekta_test_main_${kind}>)
    set_property(GLOBAL APPEND PROPERTY VEKTA_TEST_TARGETS ${program})
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${program} PROPERTIES AUTOMOC OFF)
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${VEKTA_TEST_DISCOVERY_TIMEOUT}
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${VEKTA_TEST_TIMEOUT} LABELS ${folder})
  endif()

  # A source from outside the test's folder (a product file, a helper in
  # tests/support) may serve several tests of one program: it is compiled
  # into the program once.
  set(own)
  get_property(shared TARGET ${program} PROPERTY VEKTA_SHARED_SOURCES)
  foreach(source IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR ${source} NORMALIZE inside)
    if(inside)
      list(APPEND own ${source})
    elseif(NOT source IN_LIST shared)
      list(APPEND shared ${source})
      target_sources(${program} PRIVATE ${source})
    endif()
  endforeach()
  set_property(TARGET ${program} PROPERTY VEKTA_SHARED_SOURCES ${shared})

  add_library(${name} OBJECT ${own})
  set_property(GLOBAL APPEND PROPERTY VEKTA_TEST_TARGETS ${name})
  target_link_libraries(${name} PUBLIC vekta_test_main_${kind} ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # moc runs only for sources that need it: a moc step per test costs more
  # than many a test's compile.
  set(needs_moc OFF)
  foreach(source IN LISTS own)
    file(STRINGS ${source} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
    if(meta)
      set(needs_moc ON)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES AUTOMOC ${needs_moc})
  target_link_libraries(${program} PRIVATE ${name})
endfunction()
