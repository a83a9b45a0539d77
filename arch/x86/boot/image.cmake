# The boot image file. build_image (tools/image_builder) assembles it from the linked protected-mode part and,
# when there is one, the linked real-mode setup.

# The object libraries of the protected-mode part, payload excepted.
set(ORVEK_PROTECTED_MODE_OBJECTS
  image_entry_code legacy_decompressor boot_shared decompressor_core kernel_unpacker bzip2_decoder efi_format
  efi_stub efi_stub_road efi_stub_image_only efi_mixed_mode
  CACHE INTERNAL "")
set(ORVEK_PAYLOAD_DATA_SOURCE ${CMAKE_CURRENT_LIST_DIR}/compressed/payload_data.S CACHE INTERNAL "")

# orvek_pack_kernel(NAME KERNEL file [KERNEL_TARGET target]): packs a kernel proper with tools/payload_packer
# into ${CMAKE_CURRENT_BINARY_DIR}/NAME/. The target NAME carries the files in its properties ORVEK_PAYLOAD
# (stream and trailer), ORVEK_PAYLOAD_SIZES (the 24-byte image_size_block) and ORVEK_KERNEL (the kernel file).
function(orvek_pack_kernel name)
  cmake_parse_arguments(A "" "KERNEL;KERNEL_TARGET" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${dir}/payload.bin ${dir}/payload_sizes.bin ${dir}/payload_sizes.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND payload_packer ${A_KERNEL} ${dir}/payload.bin ${dir}/payload_sizes.bin ${dir}/payload_sizes.h
    DEPENDS payload_packer ${A_KERNEL} ${A_KERNEL_TARGET} VERBATIM)
  add_custom_target(${name} DEPENDS ${dir}/payload.bin ${dir}/payload_sizes.bin)
  set_target_properties(${name} PROPERTIES
    ORVEK_PAYLOAD ${dir}/payload.bin ORVEK_PAYLOAD_SIZES ${dir}/payload_sizes.bin ORVEK_KERNEL ${A_KERNEL})
endfunction()

# The kernel proper of this build's image: a target of this build that links it (by default the test kernel,
# tests/kernel) or the absolute path of an ELF64 executable linked at 16 MiB.
set(ORVEK_KERNEL_PROPER test_kernel CACHE STRING
    "Kernel proper packed into the image: a target of this build, or the absolute path of an ELF64 executable")
if(NOT ORVEK_KERNEL_PROPER)
  # A build directory configured when an empty value meant the test kernel keeps that meaning, now by name.
  set(ORVEK_KERNEL_PROPER test_kernel CACHE STRING "" FORCE)
endif()
if(IS_ABSOLUTE ${ORVEK_KERNEL_PROPER})
  orvek_pack_kernel(kernel_payload KERNEL ${ORVEK_KERNEL_PROPER})
else()
  orvek_pack_kernel(kernel_payload KERNEL $<TARGET_FILE:${ORVEK_KERNEL_PROPER}> KERNEL_TARGET ${ORVEK_KERNEL_PROPER})
endif()

# orvek_boot_image(NAME OUTPUT image PAYLOAD_TARGET target [REALMODE setup.elf REALMODE_TARGET target]
#                  [FIGURES file]): links the protected-mode part around the payload of PAYLOAD_TARGET (a
# target with the ORVEK_PAYLOAD properties) into ${CMAKE_CURRENT_BINARY_DIR}/NAME_protected_mode.elf and
# writes the image file. With REALMODE, the real-mode setup (an ELF linked at offset 0 of the real-mode
# part) joins it; FIGURES writes the layout figures.
function(orvek_boot_image name)
  cmake_parse_arguments(A "" "OUTPUT;PAYLOAD_TARGET;REALMODE;REALMODE_TARGET;FIGURES" "" ${ARGN})
  get_target_property(payload ${A_PAYLOAD_TARGET} ORVEK_PAYLOAD)
  get_target_property(sizes ${A_PAYLOAD_TARGET} ORVEK_PAYLOAD_SIZES)

  # A copy of the payload source per image, so that each depends on its own payload files.
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_payload.S)
  configure_file(${ORVEK_PAYLOAD_DATA_SOURCE} ${source} COPYONLY)
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${payload};${sizes}")
  add_library(${name}_payload OBJECT ${source})
  target_link_libraries(${name}_payload PRIVATE env_boot64)
  target_compile_definitions(${name}_payload PRIVATE PAYLOAD_FILE="${payload}" PAYLOAD_SIZES_FILE="${sizes}")
  add_dependencies(${name}_payload ${A_PAYLOAD_TARGET} boot_asm_offsets)

  set(part ${CMAKE_CURRENT_BINARY_DIR}/${name}_protected_mode.elf)
  orvek_protected_mode_link(${name}_protected_mode OUTPUT ${part}
    OBJECTS ${ORVEK_PROTECTED_MODE_OBJECTS} ${name}_payload)
  orvek_assemble_image(${name} OUTPUT ${A_OUTPUT} PROTECTED_MODE ${part}
    PROTECTED_MODE_TARGET ${name}_protected_mode REALMODE ${A_REALMODE} REALMODE_TARGET ${A_REALMODE_TARGET}
    FIGURES ${A_FIGURES})
endfunction()

# orvek_assemble_image(NAME OUTPUT image PROTECTED_MODE part.elf PROTECTED_MODE_TARGET target
#                      [REALMODE setup.elf REALMODE_TARGET target] [FIGURES file]): build_image on linked parts.
function(orvek_assemble_image name)
  cmake_parse_arguments(A "" "OUTPUT;PROTECTED_MODE;PROTECTED_MODE_TARGET;REALMODE;REALMODE_TARGET;FIGURES" ""
                        ${ARGN})
  set(args --protected-mode ${A_PROTECTED_MODE} --output ${A_OUTPUT})
  set(depends build_image ${A_PROTECTED_MODE} ${A_PROTECTED_MODE_TARGET})
  set(outputs ${A_OUTPUT})
  if(A_REALMODE)
    list(APPEND args --realmode ${A_REALMODE})
    list(APPEND depends ${A_REALMODE} ${A_REALMODE_TARGET})
  endif()
  if(A_FIGURES)
    list(APPEND args --figures ${A_FIGURES})
    list(APPEND outputs ${A_FIGURES})
  endif()
  get_filename_component(directory ${A_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
    COMMAND build_image ${args}
    DEPENDS ${depends} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()

# The boot image of this build, with the kernel proper that kernel_payload packs: build/<preset>/image/orvek.img.
orvek_boot_image(boot_image OUTPUT ${CMAKE_BINARY_DIR}/image/orvek.img PAYLOAD_TARGET kernel_payload
  REALMODE ${REALMODE_SETUP_ELF} REALMODE_TARGET realmode_setup
  FIGURES ${CMAKE_BINARY_DIR}/image/figures.txt)
