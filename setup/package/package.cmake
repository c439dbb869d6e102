# The Debian package, made by CPack from the install rules: `cpack -G DEB` in a
# build folder gives zelvane_<version>_<arch>.deb. Its maintainer scripts ask
# nothing: the administrator runs the setup program afterwards to finish.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zelvane")
set(CPACK_PACKAGE_VENDOR "Orvek")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "transparent proxy redirector")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelvane maintainers <zelvane@orvek.com>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Carries the network connections of chosen programs through HTTP, HTTPS,\n SOCKS4/4a, SOCKS5, SSH2 and SSH1 proxies and chains, decided by routing\n rules. After installing, run ${CMAKE_INSTALL_FULL_SBINDIR}/zelvane-setup as root.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The manual pages of the service and of the setup program name the
# installation's paths; they are made here and installed compressed.
foreach(_page netproxy.8 zelvane-setup.8 zelvane.zpsx.5)
  configure_file(${CMAKE_SOURCE_DIR}/setup/man/${_page}.in ${CMAKE_BINARY_DIR}/man/${_page} @ONLY)
  execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${_page} OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${_page}.gz)
  string(REGEX REPLACE ".*\\." "" _section ${_page})
  install(FILES ${CMAKE_BINARY_DIR}/man/${_page}.gz DESTINATION ${ZLV_MAN_DIR}/man${_section})
endforeach()
# What Debian asks of every package: its copyright notice and its changelog
# (compressed, like the manual pages).
set(_doc "${CMAKE_BINARY_DIR}/package/doc")
file(MAKE_DIRECTORY "${_doc}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${_doc}/copyright COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${_doc}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_doc}/changelog OUTPUT_FILE ${_doc}/changelog.gz)
install(FILES ${_doc}/copyright ${_doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvane)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo")
# The maintainer scripts name the installation's paths, so they are made here.
foreach(_script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_script}.in ${CMAKE_BINARY_DIR}/package/${_script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_BINARY_DIR}/package/postinst;${CMAKE_BINARY_DIR}/package/prerm;${CMAKE_BINARY_DIR}/package/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
