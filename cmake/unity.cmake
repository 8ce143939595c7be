# Unity batches for a target's sources (CORVANE_UNITY): every source re-parses the same heavy
# headers, and a batch of eight parses them once.
function(corvane_unity_batches target)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A batch makes every source but its first look like a header to GCC, which then warns about
  # coroutine frames holding a function-local type, and spreads g++ 12's false pairing of an
  # awaitable frame's delete with the wrong allocator to sources that never silenced it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()
