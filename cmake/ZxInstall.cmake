# Install layout for a host (cmake --install, and the Debian package):
#
#   bin/zxwmi, bin/zxsim          the command lines
#   sbin/zxcimd                   the CIM-XML server (a daemon)
#   lib/zxwmi/                    the module, the platform library, host set-up
#   share/zxwmi/mof, demo/        class definitions (mof/CMakeLists.txt), demo data
#   share/zxwmi/prometheus/       example scrape configuration and alert rules
#   share/man, share/bash-completion
#   /etc/zxwmi/                   configuration (absolute: a package owns it)
#   lib/systemd/system, lib/tmpfiles.d
#
# The programs find the MOF files at <bin>/../share/zxwmi/mof and the module
# at <bin>/../lib/zxwmi, so that the installed tree keeps the build tree's
# relative shape. Every rule is guarded: a tree built without a program
# installs the rest.
include(GNUInstallDirs)

set(ZX_INSTALL_LIBDIR lib/zxwmi)
set(ZX_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/zxwmi)
# Configuration belongs to the host, not to the prefix (the unit reads
# /etc/zxwmi); a relative value installs it under the prefix instead, for
# an installation without root rights.
set(ZX_INSTALL_SYSCONFDIR /etc/zxwmi CACHE STRING "Where the configuration files go")
set(ZX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Run paths. Installed programs find the private platform library in
# lib/zxwmi ($ORIGIN/../lib/zxwmi); the module, zxwmi's network plugin and the
# controller platforms sit beside it, and the libraries look beside
# themselves ($ORIGIN) in both trees.
#
# CMake would link an installed target with the build tree's run path plus a
# trailing ':', and rewrite it in place at install. The loader reads that
# empty last entry as the current directory and probes it for every library
# it does not find earlier (a dozen opens each, and a library of whatever
# directory the program runs in could be loaded). So each target is linked
# with the run path its build tree needs and nothing more
# (BUILD_WITH_INSTALL_RPATH, which also turns CMake's rewrite off), and a
# program's installed copy gets its own run path with file(RPATH_SET). That
# rewrite happens in place, so the build tree's path is padded with slashes,
# which the loader drops, to the length of the installed one.
set(zx_program_rpath "$ORIGIN/../${ZX_INSTALL_LIBDIR}")
set(zx_build_rpath "${PROJECT_BINARY_DIR}/lib")
string(LENGTH "${zx_program_rpath}" zx_program_rpath_length)
string(LENGTH "${zx_build_rpath}" zx_build_rpath_length)
while(zx_build_rpath_length LESS zx_program_rpath_length)
  string(APPEND zx_build_rpath "/")
  math(EXPR zx_build_rpath_length "${zx_build_rpath_length} + 1")
endwhile()
foreach(program zxwmi:${CMAKE_INSTALL_BINDIR} zxsim:${CMAKE_INSTALL_BINDIR} zxcimd:${CMAKE_INSTALL_SBINDIR})
  string(REPLACE ":" ";" program "${program}")
  list(GET program 1 destination)
  list(GET program 0 program)
  set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${zx_build_rpath}")
  install(TARGETS ${program} RUNTIME DESTINATION ${destination})
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${program}>\"
  NEW_RPATH \"\\${zx_program_rpath}\")")
endforeach()
foreach(library zxcompat ZXWmiSys zxwmi_network zxwmi_describe_plugin zxcontrollers)
  set_target_properties(${library} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${library} LIBRARY DESTINATION ${ZX_INSTALL_LIBDIR})
endforeach()

# Demo data: the demo platform's SMBIOS tables in the dmidecode --dump-bin
# form, made by the zxsim of this build on a scratch root
# (`zxsim smbios load` takes them back).
set(ZX_DEMO_DIR ${PROJECT_BINARY_DIR}/share/zxwmi/demo)
# init registers the module beside the tools: it must be linked by then.
set(ZX_DEMO_DEPENDS zxsim ZXWmiSys)
add_custom_command(
  OUTPUT ${ZX_DEMO_DIR}/smbios.bin
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/demo-root
  COMMAND $<TARGET_FILE:zxsim> --root ${PROJECT_BINARY_DIR}/demo-root init > /dev/null
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_DEMO_DIR}
  COMMAND $<TARGET_FILE:zxsim> --root ${PROJECT_BINARY_DIR}/demo-root smbios save
          ${ZX_DEMO_DIR}/smbios.bin > /dev/null
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/demo-root
  DEPENDS ${ZX_DEMO_DEPENDS}
  COMMENT "Saving the demo platform's SMBIOS tables"
  VERBATIM)
add_custom_target(zxdemodata ALL DEPENDS ${ZX_DEMO_DIR}/smbios.bin)
install(FILES ${ZX_DEMO_DIR}/smbios.bin DESTINATION ${ZX_INSTALL_DATADIR}/demo)

install(PROGRAMS ${ZX_PACKAGING_DIR}/zxwmi-host-setup DESTINATION ${ZX_INSTALL_LIBDIR})
install(FILES ${ZX_PACKAGING_DIR}/zxwmi.conf ${ZX_PACKAGING_DIR}/host.conf
        DESTINATION ${ZX_INSTALL_SYSCONFDIR})
install(FILES ${ZX_PACKAGING_DIR}/zxcimd.service DESTINATION lib/systemd/system)
# Examples for the monitoring side: a scrape configuration, a targets file,
# alert rules over zxcimd's /metrics.
install(FILES ${ZX_PACKAGING_DIR}/prometheus/prometheus.yml
              ${ZX_PACKAGING_DIR}/prometheus/zxwmi-alerts.yml
              ${ZX_PACKAGING_DIR}/prometheus/zxwmi-targets.example.yml
        DESTINATION ${ZX_INSTALL_DATADIR}/prometheus)
install(FILES ${ZX_PACKAGING_DIR}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME zxwmi.conf)
install(FILES ${ZX_PACKAGING_DIR}/zxwmi.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zxwmi)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zxwmi.1 ${PROJECT_SOURCE_DIR}/docs/man/zxsim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zxcimd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

include(ZxPackage)
