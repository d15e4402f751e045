# The client program run as a user would, under a virtual display and in a
# private network namespace (tests/process_test.sh).
if(ORVALIS_WINDOW)
  foreach(mode IN ITEMS window nodisplay deadlog logfile neighbour)
    add_test(NAME process_${mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/process_test.sh $<TARGET_FILE:orvalis> ${CMAKE_SOURCE_DIR} ${mode})
    set_tests_properties(process_${mode} PROPERTIES TIMEOUT 120 LABELS process SKIP_RETURN_CODE 77)
  endforeach()
  # Its stand-in listens on the client's fixed service port.
  set_tests_properties(process_neighbour PROPERTIES RESOURCE_LOCK orvalis_service_port)
endif()
