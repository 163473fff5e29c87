# What an installed copy gives a host: CMake packages (find_package(vantor) and
# find_package(nuvik), targets vantor::vantor and nuvik::nuvik), pkg-config files and
# the udev rule. The libraries, headers and the tool install from their own folders.
include(CMakePackageConfigHelpers)

set(VANTOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake CACHE STRING
    "Where the CMake package files go, relative to the prefix")
# udev reads lib/udev/rules.d below /usr (and / on systems without merged /usr).
set(VANTOR_INSTALL_UDEVRULESDIR lib/udev/rules.d CACHE STRING "Where the udev rule goes, relative to the prefix")

# pkg-config wants paths below ${prefix} so that the file follows a relocated prefix;
# a distribution may still hand in absolute directories.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VANTOR_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VANTOR_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# vantor_install_package(NAME): NAMETargets.cmake, NAMEConfig.cmake with its version
# file, and NAME.pc, from the templates in cmake/templates.
function(vantor_install_package name)
  set(destination ${VANTOR_INSTALL_CMAKEDIR}/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${destination})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/${name}Config.cmake.in
                                ${PROJECT_BINARY_DIR}/package/${name}Config.cmake INSTALL_DESTINATION ${destination})
  # Both libraries still carry SOVERSION 0: the interface may change between minor
  # versions, so a host asks for the minor version it was written against.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}Config.cmake
                ${PROJECT_BINARY_DIR}/package/${name}ConfigVersion.cmake DESTINATION ${destination})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${name}.pc.in ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

vantor_install_package(vantor)
if(TARGET nuvik)
  vantor_install_package(nuvik)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-vantor.rules DESTINATION ${VANTOR_INSTALL_UDEVRULESDIR})
