# The page's browser tests: node's own test runner drives chromium, and the
# client's own window through xdotool, against the real client and the
# stand-in service. Needs node, chromium, Xvfb, xdotool, xwd and node_modules,
# and for the window's accessibility tree dbus-run-session, at-spi2-core and
# python3-pyatspi (scripts/setup.sh installs them).
#
# One test a file, each in a network namespace of its own: the stand-in
# listens on the client's fixed service port and the status box's tests take
# UDP 6112, so apart they need no lock and can run beside each other and
# beside the other tests.
find_program(ORVALIS_NODE node)
if(ORVALIS_NODE)
  file(GLOB ORVALIS_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/page/*.test.mjs)
  foreach(file IN LISTS ORVALIS_PAGE_TESTS)
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" name ${name})
    add_test(NAME page_${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns.sh ${ORVALIS_NODE} --test ${file}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(page_${name} PROPERTIES
      ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR}"
      LABELS browser
      TIMEOUT 300
      # The long ones first, so that they do not end the run alone.
      COST 100)
  endforeach()
else()
  message(WARNING "node not found: the page's browser tests are not registered")
endif()
