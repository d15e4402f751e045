# What a package may be built from. A package for players (ORVALIS_PACKAGE
# without ORVALIS_PACKAGE_TEST: the Debian package on Linux, the installer on
# Windows) talks to the real service over HTTPS and carries nothing of the
# tests: no loopback service, no test CA, no sanitizer or fuzzing build, and
# its tree builds no test program. A test package may have all of these, and
# its version ends in "~standin".
#
# Included before anything is looked for, so a refused tree fails at once.
option(ORVALIS_PACKAGE "The package: the Debian package on Linux, the installer on Windows" OFF)
option(ORVALIS_PACKAGE_TEST "A test package: allows the stand-in's loopback service and test builds" OFF)

set(ORVALIS_PACKAGE_VERSION "${PROJECT_VERSION}")
set(ORVALIS_RELEASE OFF)
if(NOT ORVALIS_PACKAGE)
  return()
endif()
if(ORVALIS_PACKAGE_TEST)
  set(ORVALIS_PACKAGE_VERSION "${PROJECT_VERSION}~standin")
  message(STATUS "Test package ${ORVALIS_PACKAGE_VERSION}")
  return()
endif()

# A player's password goes to these addresses.
set(refused "")
foreach(name IN ITEMS WEBSITE CONNECT GAMELIST)
  set(var ORVALIS_${name}_BASE_URL)
  string(TOLOWER "${${var}}" url)
  if(url MATCHES "^[a-z][a-z0-9+.-]*://(localhost|127\\.[0-9.]+|0\\.0\\.0\\.0|\\[::1\\]|\\[::ffff:127\\.[0-9.]+\\])\\.?([:/]|$)")
    list(APPEND refused "${var} ${${var}} is the stand-in's loopback service")
  elseif(NOT url MATCHES "^https://[^/?#]")
    list(APPEND refused "${var} \"${${var}}\" is not an https:// address")
  endif()
endforeach()
if(NOT ORVALIS_TEST_CA_FILE STREQUAL "")
  list(APPEND refused "ORVALIS_TEST_CA_FILE ${ORVALIS_TEST_CA_FILE} is a test CA, which the program would trust")
endif()
if(NOT ORVALIS_SANITIZE STREQUAL "")
  list(APPEND refused "ORVALIS_SANITIZE=${ORVALIS_SANITIZE} is a sanitizer build")
endif()
if(ORVALIS_FUZZ)
  list(APPEND refused "ORVALIS_FUZZ=ON is a fuzzing build")
endif()
if(refused)
  if(WIN32)
    set(what "The installer for players")
    set(how "scripts/build-windows.sh DIR --package -DORVALIS_WEBSITE_BASE_URL=... -DORVALIS_CONNECT_BASE_URL=... -DORVALIS_GAMELIST_BASE_URL=... in a fresh tree; a test installer is made with --test-package")
  else()
    set(what "The Debian package for players")
    set(how "scripts/package.sh --website, --connect, --gamelist in a fresh tree; a test package is made with --test-package")
  endif()
  list(JOIN refused "\n  " reasons)
  message(FATAL_ERROR "Not a release build:\n  ${reasons}\n${what} needs the real service's https:// "
    "base URLs and no test setting (${how}).")
endif()

# The program and its package only: nothing of the tests is configured.
set(ORVALIS_RELEASE ON)
message(STATUS "Release package ${ORVALIS_PACKAGE_VERSION}")
