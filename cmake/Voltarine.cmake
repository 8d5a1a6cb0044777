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

# The Python the tests, the fault campaign and the benchmarks share: the
# package tests/support/voltarine_testing (the harness, the WebSocket
# subscriber, the IRIS stand-in's driver, the messages) and the stand-in's
# client scripts/lib/iris_local, found through PYTHONPATH.
set(VOLTARINE_PYTHONPATH
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support:${PROJECT_SOURCE_DIR}/scripts/lib")

# voltarine_python_tests(<name prefix> <script> <test class> CASES ... [LABELS ...]
#                        [ENVIRONMENT ...] [TIMEOUT seconds]): one CTest test,
# NAME_PREFIX<case>, per case of a Python unittest class, run with Debian's
# Python (/usr/bin/python3 sees the python3-* packages). They run one at a
# time: they share the fixed ports of the local services.
function(voltarine_python_tests name_prefix script test_class)
  cmake_parse_arguments(P "" "TIMEOUT" "CASES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  foreach(case ${P_CASES})
    add_test(NAME ${name_prefix}${case}
             COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${script} -v ${test_class}.${case})
    set_tests_properties(${name_prefix}${case} PROPERTIES
      LABELS "${P_LABELS}" RUN_SERIAL TRUE TIMEOUT ${P_TIMEOUT}
      ENVIRONMENT "${VOLTARINE_PYTHONPATH};${P_ENVIRONMENT}")
  endforeach()
endfunction()

# voltarine_fuzz_target(<name> LIBS ...): the libFuzzer executable
# fuzz_<name>, from fuzz/<name>.cpp (it defines LLVMFuzzerTestOneInput),
# linked with the project libraries and packages it names. Only a build
# configured with clang and VOLTARINE_FUZZ=ON has it (scripts/fuzz makes one):
# there every library is compiled for the fuzzer, under AddressSanitizer and
# UBSan; elsewhere the call does nothing.
function(voltarine_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT VOLTARINE_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
