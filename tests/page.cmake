# The page's browser tests: node's own test runner drives chromium, and the
# client's own window through xdotool, against the real client and the
# stand-in service. Needs node, chromium, Xvfb, xdotool, xwd and node_modules
# (scripts/setup.sh installs them).
find_program(ORVALIS_NODE node)
if(ORVALIS_NODE)
  add_test(NAME page_browser
    COMMAND ${ORVALIS_NODE} --test --test-concurrency=1 tests/page/
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(page_browser PROPERTIES
    ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR}"
    LABELS browser
    TIMEOUT 600
    # The stand-in listens on the client's fixed service port; the status
    # box's test takes UDP 6112 and looks at who holds it, as the tests of
    # the join ports do.
    RESOURCE_LOCK "orvalis_service_port;join_ports")
else()
  message(WARNING "node not found: the page's browser tests are not registered")
endif()
