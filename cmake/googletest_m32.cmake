# GoogleTest and GoogleMock for 32-bit test processes. The distribution ships 64-bit libraries only, so they
# are built once per build tree from its source package (/usr/src/googletest) with -m32. Targets:
#   googletest_m32::gtest, googletest_m32::gmock, googletest_m32::gtest_main  (imported static libraries)
include(ExternalProject)

set(ORVEK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for the -m32 build")
set(googletest_m32_dir ${PROJECT_BINARY_DIR}/googletest_m32)
set(googletest_m32_libs gtest gmock gtest_main)
set(googletest_m32_files)
foreach(lib ${googletest_m32_libs})
  list(APPEND googletest_m32_files ${googletest_m32_dir}/lib/lib${lib}.a)
endforeach()

ExternalProject_Add(googletest_m32_build
  SOURCE_DIR ${ORVEK_GOOGLETEST_SOURCE}
  BINARY_DIR ${googletest_m32_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DBUILD_GMOCK=ON
             -DINSTALL_GTEST=OFF -DCMAKE_ARCHIVE_OUTPUT_DIRECTORY=${googletest_m32_dir}/lib
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${googletest_m32_files})

foreach(lib ${googletest_m32_libs})
  add_library(googletest_m32::${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(googletest_m32::${lib} PROPERTIES
    IMPORTED_LOCATION ${googletest_m32_dir}/lib/lib${lib}.a
    INTERFACE_INCLUDE_DIRECTORIES "${ORVEK_GOOGLETEST_SOURCE}/googletest/include;${ORVEK_GOOGLETEST_SOURCE}/googlemock/include")
  add_dependencies(googletest_m32::${lib} googletest_m32_build)
endforeach()
set_property(TARGET googletest_m32::gmock PROPERTY INTERFACE_LINK_LIBRARIES googletest_m32::gtest)
set_property(TARGET googletest_m32::gtest_main PROPERTY INTERFACE_LINK_LIBRARIES googletest_m32::gtest)
