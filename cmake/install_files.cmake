# Run by cmake --install (see cmake/install.cmake): writes tarq.pc, the
# systemd unit, its sysusers file and the sample configuration with the
# paths of this install's prefix, and installs them under DESTDIR.

# A directory under the prefix, or as it stands when absolute. Under /usr,
# configuration and variable data go to /etc and /var, as GNUInstallDirs does.
function(tarq_full_dir out rel)
  if(IS_ABSOLUTE "${rel}")
    set(full "${rel}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND (rel STREQUAL "etc" OR rel STREQUAL "var"))
    set(full "/${rel}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${rel}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

tarq_full_dir(TARQ_BINDIR "${TARQ_BINDIR_REL}")
tarq_full_dir(TARQ_LIBDIR "${TARQ_LIBDIR_REL}")
tarq_full_dir(TARQ_INCLUDEDIR "${TARQ_INCLUDEDIR_REL}")
tarq_full_dir(TARQ_SYSCONFDIR "${TARQ_SYSCONFDIR_REL}")
tarq_full_dir(TARQ_LOCALSTATEDIR "${TARQ_LOCALSTATEDIR_REL}")
tarq_full_dir(unit_dir "${TARQ_SYSTEMD_UNIT_DIR}")
tarq_full_dir(sysusers_dir "${TARQ_SYSUSERS_DIR}")
set(TARQ_MODULE_DIR "${TARQ_LIBDIR}/tarq/modules")
set(TARQ_CONFIG_FILE "${TARQ_SYSCONFDIR}/tarq/tarq.conf")
set(TARQ_VAR_DIR "${TARQ_LOCALSTATEDIR}/lib/tarq")

set(service_dir "${TARQ_SOURCE_DIR}/etc/service")
set(generated "${TARQ_BUILD_DIR}/install")
configure_file("${service_dir}/tarq.pc.in" "${generated}/tarq.pc" @ONLY)
configure_file("${service_dir}/tarq-host.service.in" "${generated}/tarq-host.service" @ONLY)
configure_file("${service_dir}/tarq-sysusers.conf.in" "${generated}/sysusers/tarq.conf" @ONLY)

# The sample configuration: the project's own etc/tarq.conf with its path lines replaced.
file(READ "${TARQ_SOURCE_DIR}/etc/tarq.conf" sample)
foreach(pair
    "module_dir = build/modules\n|module_dir = ${TARQ_MODULE_DIR}\n"
    "modules = zentrop.so\n|modules = zentrop.so, pelcane.so\n"
    "var_dir = var\n|var_dir = ${TARQ_VAR_DIR}\n")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${sample}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "etc/tarq.conf no longer has '${from}': update cmake/install_files.cmake")
  endif()
  string(REPLACE "${from}" "${to}" sample "${sample}")
endforeach()
file(WRITE "${generated}/tarq.conf" "${sample}")

file(INSTALL "${generated}/tarq.pc" DESTINATION "${TARQ_LIBDIR}/pkgconfig")
file(INSTALL "${generated}/tarq-host.service" DESTINATION "${unit_dir}")
file(INSTALL "${generated}/sysusers/tarq.conf" DESTINATION "${sysusers_dir}")
file(INSTALL "${generated}/tarq.conf" DESTINATION "${TARQ_SYSCONFDIR}/tarq")
