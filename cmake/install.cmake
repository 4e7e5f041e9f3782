# Installation: libquarn.so with its SONAME symlinks, the public header, the
# `quarn` tool, a CMake package (find_package(quarn) gives quarn::quarn) and
# a pkg-config file, in the GNU directory layout below the install prefix.
# Every installed file finds the others relative to its own location, so the
# prefix may be chosen at install time (cmake --install --prefix, DESTDIR)
# and the installed tree may be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macros and the project version are one number: the
# library reports the macros through q_version(), the package files carry
# the project version, so a release that changed only one of them would
# contradict itself. q_version() packs the parts into major*10000 +
# minor*100 + patch, which leaves two decimal digits for minor and patch.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/quarn.h quarn_version_lines
     REGEX "^#define QUARN_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  set(header_value "")
  foreach(line IN LISTS quarn_version_lines)
    if(line MATCHES "^#define QUARN_VERSION_${part} +([0-9]+)$")
      set(header_value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT header_value STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/quarn.h defines QUARN_VERSION_${part} as "
                        "'${header_value}' but the project version is ${PROJECT_VERSION}; "
                        "change both together")
  endif()
endforeach()
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "version ${PROJECT_VERSION} does not fit q_version()'s encoding "
                      "(minor and patch must be below 100)")
endif()

# Before 1.0 every minor release may change the interface, so the SONAME
# and the CMake package's compatibility follow major.minor; from 1.0 on they
# follow the major version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUARN_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(QUARN_COMPATIBILITY SameMinorVersion)
else()
  set(QUARN_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(QUARN_COMPATIBILITY SameMajorVersion)
endif()
set_target_properties(quarn PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${QUARN_SOVERSION})
# The name consumers link against, the same in a build tree that includes
# this project and in an installed package.
add_library(quarn::quarn ALIAS quarn)

install(TARGETS quarn EXPORT quarn-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quarn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The tool finds the library through a run path relative to itself.
if(TARGET quarn_cli)
  file(RELATIVE_PATH quarn_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(quarn_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${quarn_bin_to_lib}")
  install(TARGETS quarn_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The CMake package: quarn-config.cmake, its version file and the exported
# target quarn::quarn.
set(QUARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)
install(EXPORT quarn-targets NAMESPACE quarn:: DESTINATION ${QUARN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarn-config.cmake.in
  ${PROJECT_BINARY_DIR}/quarn-config.cmake
  INSTALL_DESTINATION ${QUARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarn-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${QUARN_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/quarn-config.cmake
              ${PROJECT_BINARY_DIR}/quarn-config-version.cmake
        DESTINATION ${QUARN_CMAKE_DIR})

# The pkg-config file names its directories relative to its own location
# (${pcfiledir}) unless they were configured as absolute paths.
function(quarn_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUARN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUARN_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(QUARN_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(QUARN_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
quarn_pc_path(QUARN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
quarn_pc_path(QUARN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quarn.pc.in ${PROJECT_BINARY_DIR}/quarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarn.pc DESTINATION ${QUARN_PC_DIR})
