# orvek_uefi_application(NAME ARCH ia32|x64 SOURCES file...): a small UEFI test application of our own,
# built with gnu-efi into ${CMAKE_CURRENT_BINARY_DIR}/NAME.efi; the target NAME carries the path in its
# ORVEK_EFI_FILE property. gnu-efi's IA-32 link script puts .data.rel.ro into .rel: an application built
# with it keeps tables of pointers out of its data.
set(ORVEK_GNU_EFI_INCLUDE /usr/include/efi)
function(orvek_uefi_application name)
  cmake_parse_arguments(A "" "ARCH" "SOURCES" ${ARGN})
  if(A_ARCH STREQUAL "ia32")
    set(arch_flags -m32 -malign-double)
    set(libdir /usr/lib32)
    set(emulation elf_i386)
    set(target efi-app-ia32)
  elseif(A_ARCH STREQUAL "x64")
    set(arch_flags -m64 -mno-red-zone)
    set(libdir /usr/lib)
    set(emulation elf_x86_64)
    set(target efi-app-x86_64)
  else()
    message(FATAL_ERROR "orvek_uefi_application: ARCH must be ia32 or x64")
  endif()
  set(gnu_efi_arch ${A_ARCH})
  if(A_ARCH STREQUAL "x64")
    set(gnu_efi_arch x86_64)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(objects)
  foreach(source ${A_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${dir}/${stem}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_CXX_COMPILER} ${arch_flags} -std=c++20 -O2 -fpic -fshort-wchar -ffreestanding
              -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector -fno-stack-check
              -fno-strict-aliasing -fno-merge-all-constants -mgeneral-regs-only -fcf-protection=none
              -I${ORVEK_GNU_EFI_INCLUDE} -I${ORVEK_GNU_EFI_INCLUDE}/${gnu_efi_arch} -I${PROJECT_SOURCE_DIR}
              -c ${source} -o ${object}
      DEPENDS ${source} IMPLICIT_DEPENDS CXX ${source} VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${output}
    COMMAND ld -m ${emulation} -nostdlib -znocombreloc -shared -Bsymbolic --no-undefined
            -T ${libdir}/elf_${gnu_efi_arch}_efi.lds ${libdir}/crt0-efi-${gnu_efi_arch}.o ${objects}
            -L${libdir} -lefi -lgnuefi -o ${dir}/${name}.so
    COMMAND objcopy -j .text -j .sdata -j .data -j .dynamic -j .dynsym -j .rel -j .rela -j .rel.* -j .rela.*
            -j .reloc --target=${target} ${dir}/${name}.so ${output}
    DEPENDS ${objects} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${output})
  set_target_properties(${name} PROPERTIES ORVEK_EFI_FILE ${output})
endfunction()
