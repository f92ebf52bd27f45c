# cmake --install: tarq-host, libtarqhost.so, the modules, the host API's
# headers, tarq.pc for modules built elsewhere, a sample configuration whose
# paths are the installed ones, and the systemd unit with its user.
# Any prefix; DESTDIR is honoured as by every install() rule.
include(GNUInstallDirs)

set(TARQ_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit goes, under the prefix unless absolute")
set(TARQ_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "Where the systemd-sysusers file goes, under the prefix unless absolute")

install(TARGETS tarq-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarqhost_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zentrop pelcane LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tarq/modules)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarq DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_BINARY_DIR}/include/tarq/buildopts.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarq)

# The generated files name the installed paths, so they are made at install
# time, when --prefix is known (cmake/install_files.cmake).
install(CODE "
  set(TARQ_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARQ_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TARQ_BINDIR_REL \"${CMAKE_INSTALL_BINDIR}\")
  set(TARQ_LIBDIR_REL \"${CMAKE_INSTALL_LIBDIR}\")
  set(TARQ_INCLUDEDIR_REL \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(TARQ_SYSCONFDIR_REL \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(TARQ_LOCALSTATEDIR_REL \"${CMAKE_INSTALL_LOCALSTATEDIR}\")
  set(TARQ_SYSTEMD_UNIT_DIR \"${TARQ_SYSTEMD_UNIT_DIR}\")
  set(TARQ_SYSUSERS_DIR \"${TARQ_SYSUSERS_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_files.cmake\")
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/etc/tarq.conf)
