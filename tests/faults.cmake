# The fault suite: one client program per fault, each in a namespace of its
# own, relaying a game while the fault is on (scripts/faults.sh).
if(ORVALIS_WINDOW AND TARGET orvalis-faults)
  foreach(fault IN ITEMS stall drip huge reset host-stops-reading slotinfojoin-flood join-flood relay-flood)
    add_test(NAME faults_${fault} COMMAND ${CMAKE_SOURCE_DIR}/scripts/faults.sh ${fault})
    set_tests_properties(faults_${fault} PROPERTIES
      ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR};ORVALIS_FAULTS_NO_BUILD=1"
      LABELS faults
      TIMEOUT 240)
  endforeach()
endif()
