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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelvane maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Carries the network connections of chosen programs through HTTP, HTTPS, SOCKS4/4a,\n SOCKS5, SSH2 and SSH1 proxies and chains, decided by routing rules.\n After installing, run ${CMAKE_INSTALL_FULL_SBINDIR}/zelvane-setup as root.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
