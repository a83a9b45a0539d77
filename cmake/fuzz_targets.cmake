# libFuzzer targets, built with clang (the project's compiler is GCC) straight from the sources they test,
# with AddressSanitizer and UndefinedBehaviorSanitizer, and run briefly by the suite: a bounded number of runs
# from the seeds, new inputs kept in the build tree. The sanitizing preset skips them (the normal build already
# runs them under both sanitizers).
#
#   orvek_fuzz_target(NAME SOURCES files... RUNS n MAX_LEN n [SEEDS dirs...] [DEFINES defs...]
#                     [FLAGS flags...] [DEPENDS targets...])
find_program(ORVEK_FUZZ_CXX NAMES clang++-14 clang++)

function(orvek_fuzz_target name)
  if(ORVEK_SANITIZE OR NOT ORVEK_FUZZ_CXX)
    return()
  endif()
  cmake_parse_arguments(FUZZ "" "RUNS;MAX_LEN" "SOURCES;SEEDS;DEFINES;FLAGS;DEPENDS" ${ARGN})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz)
  list(TRANSFORM FUZZ_DEFINES PREPEND -D)
  # One command compiles and links every source, so the build learns the headers they include by scanning
  # them; without it a changed header would leave a stale target behind.
  set(scanned ${FUZZ_SOURCES})
  list(FILTER scanned INCLUDE REGEX "\\.cpp$")
  list(TRANSFORM scanned PREPEND "CXX;")
  add_custom_command(OUTPUT ${binary}
    COMMAND ${ORVEK_FUZZ_CXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR} -I${ORVEK_GENERATED_DIR}
            ${FUZZ_DEFINES} ${FUZZ_FLAGS} -o ${binary} ${FUZZ_SOURCES}
    DEPENDS ${FUZZ_SOURCES} ${FUZZ_DEPENDS}
    IMPLICIT_DEPENDS ${scanned}
    COMMENT "Building fuzz target ${name}" VERBATIM)
  add_custom_target(${name}_fuzz ALL DEPENDS ${binary})
  set_property(TARGET ${name}_fuzz PROPERTY INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})
  if(FUZZ_DEPENDS)
    add_dependencies(${name}_fuzz ${FUZZ_DEPENDS})
  endif()
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
    COMMAND ${binary} -runs=${FUZZ_RUNS} -seed=1 -max_len=${FUZZ_MAX_LEN} -rss_limit_mb=4096
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${corpus} ${FUZZ_SEEDS})
endfunction()
