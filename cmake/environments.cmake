# The build environments. Each is one INTERFACE library carrying its flags, and one function that makes a
# target in it; every target of the project is made through these, so an environment's rules live here only.
#
#   host           tests and build-time tools: normal C++20 with the standard library (sanitizers in the
#                  "asan" preset)
#   boot64         the decompressor and the EFI stub: freestanding, position-independent, no dynamic
#                  relocations, no SSE
#   boot32         32-bit code that joins the 64-bit image link (heads, mixed-mode glue)
#   boot16         the real-mode setup: -m16, one 64 KiB segment
#   module-x86_64  relocatable module objects for the x86-64 host
#   module-i386    relocatable module objects for the i386 host (regparm(3) across the host boundary)
#   host32         32-bit test processes (the i386 host simulator): host C++ built -m32, with GoogleTest
#                  built -m32 as well (cmake/googletest_m32.cmake)

set(ORVEK_FREESTANDING_CXX
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fcf-protection=none
  -fno-tree-loop-distribute-patterns -mgeneral-regs-only -fno-common -fno-gnu-unique
  -Wall -Wextra)

# ---- host -------------------------------------------------------------------------------------------------
add_library(env_host INTERFACE)
target_compile_options(env_host INTERFACE -Wall -Wextra)
if(ORVEK_SANITIZE)
  target_compile_options(env_host INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
  target_link_options(env_host INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(env_host INTERFACE ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})

# ---- host32 -----------------------------------------------------------------------------------------------
include(${CMAKE_CURRENT_LIST_DIR}/googletest_m32.cmake)
add_library(env_host32 INTERFACE)
target_compile_options(env_host32 INTERFACE -m32 -Wall -Wextra)
target_link_options(env_host32 INTERFACE -m32)
if(ORVEK_SANITIZE)
  target_compile_options(env_host32 INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(env_host32 INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(env_host32 INTERFACE ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})

# ---- boot64 -----------------------------------------------------------------------------------------------
add_library(env_boot64 INTERFACE)
target_compile_options(env_boot64 INTERFACE
  ${ORVEK_FREESTANDING_CXX} -m64 -fPIE -fvisibility=hidden -mno-red-zone -O2
  "SHELL:-include ${PROJECT_SOURCE_DIR}/arch/x86/boot/compressed/shared/hidden.h")
target_include_directories(env_boot64 INTERFACE ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})

# ---- boot32 -----------------------------------------------------------------------------------------------
# Compiled -m32, then converted to ELF64 objects so that they join the one 64-bit link of the image.
add_library(env_boot32 INTERFACE)
target_compile_options(env_boot32 INTERFACE
  ${ORVEK_FREESTANDING_CXX} -m32 -march=i686 -fno-pic -fno-pie -O2)
target_include_directories(env_boot32 INTERFACE ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})

# ---- boot16 -----------------------------------------------------------------------------------------------
add_library(env_boot16 INTERFACE)
target_compile_options(env_boot16 INTERFACE
  ${ORVEK_FREESTANDING_CXX} -m16 -march=i386 -fno-pic -fno-pie -Os -mregparm=3)
target_include_directories(env_boot16 INTERFACE ${PROJECT_SOURCE_DIR} ${ORVEK_GENERATED_DIR})

# ---- modules ----------------------------------------------------------------------------------------------
set(ORVEK_MODULE_CXX
  ${ORVEK_FREESTANDING_CXX} -fno-pic -fno-pie -mindirect-branch=thunk-inline -O2 -fno-strict-aliasing)
add_library(env_module_x86_64 INTERFACE)
target_compile_options(env_module_x86_64 INTERFACE ${ORVEK_MODULE_CXX} -m64 -mcmodel=kernel -mno-red-zone)
target_include_directories(env_module_x86_64 INTERFACE ${PROJECT_SOURCE_DIR})
add_library(env_module_i386 INTERFACE)
target_compile_options(env_module_i386 INTERFACE
  ${ORVEK_MODULE_CXX} -m32 -march=i686 -mregparm=3 -freg-struct-return)
target_include_directories(env_module_i386 INTERFACE ${PROJECT_SOURCE_DIR})

# ---- target makers ----------------------------------------------------------------------------------------

# orvek_host_library(NAME [STATIC|OBJECT] SOURCES ... [LIBS ...])
function(orvek_host_library name)
  cmake_parse_arguments(A "OBJECT" "" "SOURCES;LIBS" ${ARGN})
  if(A_OBJECT)
    add_library(${name} OBJECT ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC env_host ${A_LIBS})
endfunction()

# orvek_host_executable(NAME SOURCES ... [LIBS ...])
function(orvek_host_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE env_host ${A_LIBS})
endfunction()

# orvek_host_test(NAME SOURCES ... [LIBS ...]): a GoogleTest binary whose cases CTest lists one by one.
function(orvek_host_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  orvek_host_executable(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}.")
endfunction()

# orvek_host32_library(NAME SOURCES ... [LIBS ...]): a static library for 32-bit test processes.
function(orvek_host32_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC env_host32 ${A_LIBS})
endfunction()

# orvek_host32_test(NAME SOURCES ... [LIBS ...]): a 32-bit GoogleTest binary whose cases CTest lists one by one.
function(orvek_host32_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE env_host32 ${A_LIBS} googletest_m32::gmock googletest_m32::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}.")
endfunction()

# orvek_freestanding_objects(NAME ENV boot64|boot32|boot16 SOURCES ... [ALLOW_UNDEFINED sym ...])
# Compiles the sources in the environment and adds the suite's check of the objects (see
# tools/check-freestanding): no dynamic relocations, no static constructors, no SSE, and no undefined
# symbol beyond ALLOW_UNDEFINED.
function(orvek_freestanding_objects name)
  cmake_parse_arguments(A "" "ENV" "SOURCES;ALLOW_UNDEFINED" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_link_libraries(${name} PRIVATE env_${A_ENV})
  set_target_properties(${name} PROPERTIES ORVEK_ENV ${A_ENV})
  string(JOIN "," allowed ${A_ALLOW_UNDEFINED})
  add_test(NAME freestanding.${name}
           COMMAND ${PROJECT_SOURCE_DIR}/tools/check-freestanding --env ${A_ENV} "--allow=${allowed}"
                   $<TARGET_OBJECTS:${name}>
           COMMAND_EXPAND_LISTS)
endfunction()

# orvek_boot32_elf64(NAME OBJECTS_OF target): the objects of a boot32 object library converted to ELF64, in
# ${CMAKE_CURRENT_BINARY_DIR}/NAME/, listed in the variable NAME_OBJECTS for the image link.
function(orvek_boot32_elf64 name target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  add_custom_command(OUTPUT ${out}
    COMMAND ld -m elf_i386 -r -o ${out}.32 $<TARGET_OBJECTS:${target}>
    COMMAND objcopy -I elf32-i386 -O elf64-x86-64 ${out}.32 ${out}
    DEPENDS ${target} $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} DEPENDS ${out})
  set_target_properties(${name} PROPERTIES ORVEK_OBJECT ${out})
endfunction()

# orvek_module_object(NAME HOST x86_64|i386 SOURCES ... OUTPUT file.ko): one relocatable module file; its path
# is the target's ORVEK_MODULE_FILE property (the directory is made as needed).
# [DEFINE_SYMBOLS name=value ...] become absolute symbols of the file (relocations against them stay).
function(orvek_module_object name)
  cmake_parse_arguments(A "" "HOST;OUTPUT" "SOURCES;DEFINE_SYMBOLS" ${ARGN})
  list(TRANSFORM A_DEFINE_SYMBOLS PREPEND "--defsym=")
  add_library(${name}_objects OBJECT ${A_SOURCES})
  target_link_libraries(${name}_objects PRIVATE env_module_${A_HOST})
  if(A_HOST STREQUAL "i386")
    set(emulation elf_i386)
  else()
    set(emulation elf_x86_64)
  endif()
  get_filename_component(output_dir ${A_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${A_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ld -m ${emulation} -r ${A_DEFINE_SYMBOLS} -o ${A_OUTPUT} $<TARGET_OBJECTS:${name}_objects>
    DEPENDS ${name}_objects $<TARGET_OBJECTS:${name}_objects>
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${A_OUTPUT})
  set_target_properties(${name} PROPERTIES ORVEK_MODULE_FILE ${A_OUTPUT})
endfunction()
