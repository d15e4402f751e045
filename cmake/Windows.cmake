# The dependencies of the Windows build (the MinGW-w64 cross build, see
# mingw-w64-x86_64.cmake), all from Debian and linked in statically. They
# stand in for the Linux build's packages under the same target names, so the
# layers' own CMake files are the same for both systems.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# std::binary_semaphore on the system's semaphores. libstdc++ 12's own one
# falls back, where there is no futex, to a wait that loses a release landing
# between its last look at the count and its sleep; a std::stop_callback
# destroyed while its stop still runs it waits on one, so a task ending as
# its stop arrived hung for good. Every object of the tree (GoogleTest too)
# is built with it, as it changes the semaphore's layout. std::atomic::wait
# (and std::latch, std::barrier) keep that wait: nothing here uses them.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# -O2 as the Linux build has it: at -O3, GCC 12 warns of out-of-bounds
# copies in std::vector's insert that cannot happen (its known -Warray-bounds
# false positive), which -Werror turns into a failed build.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# nlohmann-json is header-only: Debian's headers, without the rest of the
# build machine's include folder.
set(ORVALIS_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ORVALIS_HOST_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${ORVALIS_HOST_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ORVALIS_HOST_HEADERS}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ORVALIS_HOST_HEADERS})

# cpp-httplib as one header and simdjson's single-header build, the same
# versions as Debian's Linux packages, from Debian's source packages
# (scripts/windows-deps.sh puts them into the tree).
set(ORVALIS_DEPS_DIR ${CMAKE_BINARY_DIR}/deps)
foreach(f cpp-httplib/httplib.h simdjson/simdjson.h simdjson/simdjson.cpp)
  if(NOT EXISTS ${ORVALIS_DEPS_DIR}/${f})
    message(FATAL_ERROR "${ORVALIS_DEPS_DIR}/${f} is missing: run scripts/windows-deps.sh ${CMAKE_BINARY_DIR}")
  endif()
endforeach()
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ORVALIS_DEPS_DIR}/cpp-httplib
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ORVALIS_DEPS_DIR}/cpp-httplib
  # A flood of local connections must not fill the loopback server's queue
  # (httplib's own is 5), or the page's waits for a SYN to be sent again.
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_LISTEN_BACKLOG=128"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

# Not our code: not held to our warnings.
add_library(orvalis_simdjson STATIC ${ORVALIS_DEPS_DIR}/simdjson/simdjson.cpp)
target_include_directories(orvalis_simdjson SYSTEM PUBLIC ${ORVALIS_DEPS_DIR}/simdjson)
target_compile_options(orvalis_simdjson PRIVATE -w)
add_library(simdjson::simdjson ALIAS orvalis_simdjson)

# zlib: Debian's MinGW-w64 build (libz-mingw-w64-dev), the static library.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# GoogleTest from Debian's sources, built with this tree's compiler. Its
# code is not ours: it is not held to our warnings.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS -w)
endforeach()

# The version the installer carries: the project's, or 0.0.0 while it has none.
set(ORVALIS_VERSION "${PROJECT_VERSION}")
if(ORVALIS_VERSION STREQUAL "")
  set(ORVALIS_VERSION 0.0.0)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${ORVALIS_VERSION}\n")
