# The boot image file: build_image (tools/image_builder) assembles it from the linked protected-mode part
# and, when there is one, the linked real-mode setup.
#
# orvek_boot_image(NAME OUTPUT image PROTECTED_MODE part.elf PROTECTED_MODE_TARGET target
#                  [REALMODE setup.elf REALMODE_TARGET target] [FIGURES file])
function(orvek_boot_image name)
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
  add_custom_command(OUTPUT ${outputs}
    COMMAND build_image ${args}
    DEPENDS ${depends} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
