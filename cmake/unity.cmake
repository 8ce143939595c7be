# The instrumented builds keep the batches of eight and the test code's -O1 they were measured
# with: there a batch of eight already reaches 2.9 GB, and their warnings differ by level.
if(CORVANE_SANITIZE OR CORVANE_TSAN OR CORVANE_FUZZ)
  set(CORVANE_INSTRUMENTED ON)
else()
  set(CORVANE_INSTRUMENTED OFF)
endif()

# Unity batches for a target's sources (CORVANE_UNITY): every source re-parses the same heavy
# headers and compiles the same inline templates again, and a batch does both once. The desktop
# libraries' command bodies all instantiate the engine's state and the dispatcher's templates:
# batches of sixteen cost them about a third less than batches of eight, below 2 GB a compile.
function(corvane_unity_batches target)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  if(CORVANE_INSTRUMENTED)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  # A batch makes every source but its first look like a header to GCC, which then warns about
  # coroutine frames holding a function-local type, and spreads g++ 12's false pairing of an
  # awaitable frame's delete with the wrong allocator to sources that never silenced it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()

# Test code itself needs little optimisation (the engine it drives keeps its own level): -Og
# compiles a test batch in about a sixth less time than -O1. The test programs' precompiled headers
# take the same option, or the compiler would refuse them.
#
# A test batch spends two thirds of its time optimising and generating code, most of it the same
# inline templates of the engine and of Asio that every test source instantiates again; batches of
# sixteen compile those once for twice the sources. With -Og the test programs cost half what they
# did in batches of eight at -O1.
if(CORVANE_INSTRUMENTED)
  set(CORVANE_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  set(CORVANE_TEST_BATCH_SIZE 8)
else()
  set(CORVANE_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  set(CORVANE_TEST_BATCH_SIZE 16)
endif()

# A test program's sources in batches of CORVANE_TEST_BATCH_SIZE, at the test code's level.
function(corvane_test_code target)
  target_compile_options(${target} PRIVATE ${CORVANE_TEST_OPTIMISATION})
  if(NOT CORVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_TEST_BATCH_SIZE})
  # The same warnings a batch sets off as in corvane_unity_batches.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()
