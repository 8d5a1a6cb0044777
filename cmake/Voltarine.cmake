# Helpers shared by every subsystem folder.
include(GoogleTest)

set(VOLTARINE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference)

# voltarine_library(<name> SOURCES ... DEPS ...): the static library
# voltarine_<name>, built from one subsystem folder.
function(voltarine_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(voltarine_${name} STATIC ${L_SOURCES})
  target_include_directories(voltarine_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(voltarine_${name} PRIVATE ${VOLTARINE_WARNINGS})
  target_link_libraries(voltarine_${name} PUBLIC ${L_DEPS})
endfunction()

# voltarine_test(<name> SOURCES ... LIBS ... [LABELS ...]): a GoogleTest
# executable whose cases become CTest tests.
function(voltarine_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Parameterized cases are listed by the names their generators give, not
  # by their parameters' raw bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
