# Boot tests: Python unittest scripts that run QEMU through tests/harness/boot_harness.py.
#
#   orvek_boot_test(NAME SCRIPT file.py [GROUPS Class ...] [ENV VAR=value ...])
#
# adds the ctest entry boot.NAME (or one entry boot.NAME.Class per unittest class in GROUPS, so that groups
# run in parallel). Every entry finds the harness on PYTHONPATH and the built test programs in
# ORVEK_TEST_KERNEL and ORVEK_TEST_LOADER; ENV adds more (e.g. ORVEK_BOOT_IMAGE=$<TARGET_FILE:...>).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Python for the other scripts of the suite and the build: with the shared helpers of tests/harness
# (elf_symbols.py) on its path.
set(ORVEK_PYTHON ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/harness PYTHONDONTWRITEBYTECODE=1
    ${Python3_EXECUTABLE})

function(orvek_boot_test name)
  cmake_parse_arguments(A "" "SCRIPT" "GROUPS;ENV" ${ARGN})
  get_filename_component(script ${A_SCRIPT} ABSOLUTE)
  set(environment
    PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/harness
    PYTHONDONTWRITEBYTECODE=1
    ORVEK_TEST_KERNEL=$<TARGET_FILE:test_kernel>
    ORVEK_TEST_LOADER=$<TARGET_FILE:test_loader>
    ${A_ENV})
  if(A_GROUPS)
    set(entries)
    foreach(group ${A_GROUPS})
      add_test(NAME boot.${name}.${group} COMMAND ${Python3_EXECUTABLE} ${script} ${group})
      list(APPEND entries boot.${name}.${group})
    endforeach()
  else()
    add_test(NAME boot.${name} COMMAND ${Python3_EXECUTABLE} ${script})
    set(entries boot.${name})
  endif()
  set_tests_properties(${entries} PROPERTIES ENVIRONMENT "${environment}" LABELS boot)
endfunction()
