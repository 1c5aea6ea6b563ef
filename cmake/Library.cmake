# pelli_library(NAME DEPS...): one static library per subsystem, made of every .cpp in the
# calling folder. Headers are included as "<folder>/<file>.h" from the source root.
function(pelli_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # Only libraries below this one (scripts/check-includes.sh holds the order).
  target_link_libraries(${name} PUBLIC ${ARGN} Threads::Threads)
  # Compiled in batches of a few files: they share most of their headers, and a clean build
  # (three of them in CI) takes a third of the time. Helpers private to one file need names
  # of their own within the library; PELLI_UNITY=OFF or CMAKE_UNITY_BUILD_BATCH_SIZE=1 shows
  # a file that compiles only beside others.
  set_property(TARGET ${name} PROPERTY UNITY_BUILD ${PELLI_UNITY})
endfunction()

# pelli_test_code(TARGET): the tests' own code is compiled without optimisation, and in the
# address-sanitizer build without instrumentation. Optimising or instrumenting the expanded test
# macros took most of each build's time and buys nothing: the libraries under test and the
# programs the tests start keep their optimisation and every check, and the tests' allocations
# still go through the sanitizer's allocator. The thread-sanitizer build instruments them: it
# must see the tests' own threads and their synchronisation.
function(pelli_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  if(PELLI_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# pelli_test(NAME SOURCE_DIR LIBS...): one GoogleTest executable of every .cpp below SOURCE_DIR,
# each test registered with CTest.
function(pelli_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  pelli_test_code(${name})
  # Test files spend most of their compile time on the same headers (GoogleTest, the fixtures):
  # in batches of a few they compile in half the time. The batches are small and fixed, whatever
  # the libraries' batch size, so that the programs' files still compile side by side. Helpers
  # private to one test file need names of their own within the program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${PELLI_UNITY} UNITY_BUILD_BATCH_SIZE 6)
  target_link_libraries(${name} PRIVATE ${ARGN} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${name} catalogues)
  # Every test runs through the launcher, which gives the tests that ask for it a network of
  # their own (tests/run_alone.cmake names them).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    ${PROJECT_SOURCE_DIR}/tests/support/test_launcher.sh)
  # Labelled by their program, so that a run can choose programs (scripts/test.sh does).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name}
      ENVIRONMENT "PELLI_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELLI_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
