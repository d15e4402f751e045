# The Debian package: install rules and CPack's DEB generator. Only a tree
# configured by scripts/package.sh (ORVALIS_PACKAGE=ON) has them, so other
# trees need none of the packaging tools. What it may be built from, and its
# version ORVALIS_PACKAGE_VERSION, are settled by Release.cmake.
set(ORVALIS_PACKAGE_MAINTAINER "Orvalis developers <maintainers@users.noreply.c-seed-82297af8.example>"
  CACHE STRING "Maintainer of the Debian package: name <address>")
if(NOT ORVALIS_PACKAGE)
  return()
endif()

# Dates follow SOURCE_DATE_EPOCH, so the same commit gives the same package.
string(TIMESTAMP ORVALIS_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ORVALIS_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

# cpack installs what is built and builds nothing more: the package needs the
# program, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(out ${CMAKE_BINARY_DIR}/packaging)
set(app_id org.zorvikhall.orvalis)
configure_file(${pkg}/${app_id}.metainfo.xml.in ${out}/${app_id}.metainfo.xml @ONLY)
configure_file(${pkg}/orvalis.1.in ${out}/orvalis.1 @ONLY)
configure_file(${pkg}/changelog.in ${out}/changelog @ONLY)

# Compressed documentation and the icon's bitmap sizes, made at build time.
find_program(GZIP gzip REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(generated "")
foreach(doc IN ITEMS orvalis.1 changelog)
  add_custom_command(OUTPUT ${out}/${doc}.gz
    COMMAND ${GZIP} -9nf -k ${out}/${doc}
    DEPENDS ${out}/${doc} VERBATIM)
  list(APPEND generated ${out}/${doc}.gz)
endforeach()
set(icon_sizes 16 22 24 32 48 64 128 256)
foreach(size IN LISTS icon_sizes)
  add_custom_command(OUTPUT ${out}/icons/${size}/orvalis.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/icons/${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${out}/icons/${size}/orvalis.png ${pkg}/orvalis.svg
    DEPENDS ${pkg}/orvalis.svg VERBATIM)
  list(APPEND generated ${out}/icons/${size}/orvalis.png)
  install(FILES ${out}/icons/${size}/orvalis.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(orvalis-package-data DEPENDS ${generated})

install(TARGETS orvalis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${out}/${app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg}/orvalis.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${out}/orvalis.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/copyright ${out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalis)
set(CPACK_PACKAGE_VERSION "${ORVALIS_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVALIS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for an online Warcraft III game service")
# CPack puts the summary above this as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvalis logs the player in to the service, fetches its open games and
advertises them on the local network, so that Warcraft III lists them on
its Local Area Network screen. A joined game is relayed to the service's
game host, and short losses of that connection are bridged where the host
supports it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT ORVALIS_PACKAGE_VERSION MATCHES "~standin$")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORVALIS_WEBSITE_BASE_URL}/orvalis")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
