# Installation. `cmake --install` puts the programs where a Linux desktop finds them (with
# their desktop entry, icon, metainfo and man pages) and the component library with the
# layers below it as a CMake package (find_package(Tolvane)) and as pkg-config modules.
# CPack makes two Debian packages of it: tolvane (the programs) and tolvane-dev (the
# library).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Builds everything `cmake --install` and cpack take, and nothing else (no tests).
add_custom_target(tolvane_installed)

# The programs. The recorder, player and monitor install once they are part of the tree;
# every program's man page installs in any case.
foreach(program IN ITEMS tolvane tolvane-rec tolvane-play tolvane-monitor tolvane-formc)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    add_dependencies(tolvane_installed ${program})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT Runtime)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/tolvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/data/tolvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
        COMPONENT Runtime)
# app/tolvane.png is the program's only icon, 64 by 64 pixels.
install(FILES ${PROJECT_SOURCE_DIR}/app/tolvane.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        COMPONENT Runtime)

# The library: every layer a program of the components may link, lowest first. Exported
# as Tolvane::<name without the prefix> (Tolvane::components, Tolvane::wave, ...); the
# same names alias them in this build, for a project that adds this tree as a subdirectory.
# The PulseAudio-protocol backend is in the build only with TOLVANE_WITH_PULSE, the
# PipeWire one only with TOLVANE_WITH_PIPEWIRE.
set(TOLVANE_WAVE_PULSE)
if(TARGET tolvane_wave_pulse)
  set(TOLVANE_WAVE_PULSE tolvane_wave_pulse)
endif()
set(TOLVANE_WAVE_PIPEWIRE)
if(TARGET tolvane_wave_pipewire)
  set(TOLVANE_WAVE_PIPEWIRE tolvane_wave_pipewire)
endif()
set(TOLVANE_LIBRARIES
  tolvane_vcl_core tolvane_mm tolvane_acm_formats tolvane_acm tolvane_wave_contract tolvane_wave_alsa
  ${TOLVANE_WAVE_PULSE} ${TOLVANE_WAVE_PIPEWIRE} tolvane_wave_virtual tolvane_wave tolvane_vcl tolvane_acm_dialog tolvane_components)
foreach(lib IN LISTS TOLVANE_LIBRARIES)
  string(REGEX REPLACE "^tolvane_" "" name ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${name})
  add_library(Tolvane::${name} ALIAS ${lib})
  # The headers are C++20 (std::span among others): so is a program that includes them.
  target_compile_features(${lib} INTERFACE cxx_std_20)
endforeach()

# Headers go flat into include/tolvane/, as they include each other by bare name (found
# beside the header that includes them); private/ folders stay behind. Two public headers of
# the same name would overwrite each other. A program includes them as <tolvane/QuavelIO.h>:
# the package and the pkg-config modules put include/ on its path, not include/tolvane/, so
# names as plain as Forms.h or Messages.h never meet a program's own headers.
set(header_names)
foreach(dir IN ITEMS platform/vcl/core platform/mm platform/acm platform/wave platform/wave/contract platform/wave/alsa
                    platform/wave/pulse platform/wave/pipewire platform/wave/virtual platform/vcl/qt components)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    if(name IN_LIST header_names)
      message(FATAL_ERROR "Two public headers named ${name}: the installed include/tolvane/ would hold one")
    endif()
    list(APPEND header_names ${name})
  endforeach()
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane COMPONENT Development)
endforeach()

add_dependencies(tolvane_installed ${TOLVANE_LIBRARIES})
install(TARGETS ${TOLVANE_LIBRARIES} EXPORT TolvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TOLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolvane)
install(EXPORT TolvaneTargets NAMESPACE Tolvane:: DESTINATION ${TOLVANE_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TolvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TolvaneConfig.cmake INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
# 0.x: a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TolvaneConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TolvaneConfig.cmake ${PROJECT_BINARY_DIR}/TolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR} COMPONENT Development)

# pkg-config modules, found relative to where they lie, so `cmake --install --prefix`
# and the package both get them right: tolvane (the components and the layers below),
# tolvane-acm (the codecs), tolvane-vcl (the Qt controls and the format chooser).
# The way up from their folder to the prefix ("../.." for lib/pkgconfig), from any prefix.
file(RELATIVE_PATH TOLVANE_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TOLVANE_PC_PREFIX ${TOLVANE_PC_PREFIX})
set(TOLVANE_PC_PULSE)
set(TOLVANE_PC_PULSE_LIB)
if(TARGET tolvane_wave_pulse)
  set(TOLVANE_PC_PULSE libpulse)
  set(TOLVANE_PC_PULSE_LIB -ltolvane_wave_pulse)
endif()
set(TOLVANE_PC_PIPEWIRE)
set(TOLVANE_PC_PIPEWIRE_LIB)
if(TARGET tolvane_wave_pipewire)
  set(TOLVANE_PC_PIPEWIRE libpipewire-0.3)
  set(TOLVANE_PC_PIPEWIRE_LIB -ltolvane_wave_pipewire)
endif()
foreach(module IN ITEMS tolvane tolvane-acm tolvane-vcl)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT Development)
endforeach()

# Debian packages: `cpack -G DEB` in the build folder. The programs' dependencies come
# from dpkg-shlibdeps; the library's are the -dev packages it was built against.
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tolvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION sound)
# A component's description: its first line is the package's summary.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Live audio monitor
Records from the default sound input in a chosen format (PCM, GSM 6.10,
IMA or MS ADPCM, A-law, mu-law), draws every block as a live trace and
plays it straight back. Also a recorder, a player and a headless monitor
for the command line.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME tolvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libasound2-dev, libpulse-dev, libpipewire-0.3-dev, libavcodec-dev, libavutil-dev, qt6-base-dev, pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Wave device components of the Tolvane monitor
Static libraries and headers of the wave device components and the layers
below them, as a CMake package (find_package(Tolvane)) and pkg-config
modules.")
if(PROJECT_IS_TOP_LEVEL)
  include(CPack)
endif()
