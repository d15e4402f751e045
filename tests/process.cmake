# The client program run as a user would, under a virtual display and in a
# private network namespace (tests/process_test.sh).
if(ORVALIS_WINDOW)
  foreach(mode IN ITEMS window nodisplay deadlog logfile neighbour)
    add_test(NAME process_${mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process_test.sh $<TARGET_FILE:orvalis> ${CMAKE_SOURCE_DIR} ${mode})
    set_tests_properties(process_${mode} PROPERTIES TIMEOUT 120 LABELS process SKIP_RETURN_CODE 77)
  endforeach()
  # A random source that fails, preloaded: the page key's own failure.
  add_library(orvalis_no_random MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/no_random.c)
  add_test(NAME process_nokey COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process_test.sh $<TARGET_FILE:orvalis>
           ${CMAKE_SOURCE_DIR} nokey $<TARGET_FILE:orvalis_no_random>)
  set_tests_properties(process_nokey PROPERTIES TIMEOUT 60 LABELS process)
  # Its stand-in listens on the client's fixed service port; its Host takes
  # the join ports and its game client UDP 6112, as the Host tests' do.
  set_tests_properties(process_neighbour PROPERTIES RESOURCE_LOCK "orvalis_service_port;join_ports")
  # Another user's game client against the join port, as neighbour.
  add_test(NAME process_neighbour_join
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process_test.sh $<TARGET_FILE:orvalis> ${CMAKE_SOURCE_DIR} neighbour_join)
  set_tests_properties(process_neighbour_join PROPERTIES TIMEOUT 120 LABELS process SKIP_RETURN_CODE 77
                       RESOURCE_LOCK "orvalis_service_port;join_ports")
endif()
