# A short soak: the client program relays one game through random cuts of
# the game host's connection for 40 s (scripts/soak.sh; longer on demand).
if(ORVALIS_WINDOW AND TARGET orvalis-soak)
  add_test(NAME soak COMMAND ${CMAKE_SOURCE_DIR}/scripts/soak.sh 40)
  set_tests_properties(soak PROPERTIES
    ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR};ORVALIS_SOAK_NO_BUILD=1"
    LABELS soak
    TIMEOUT 180
    # The stand-in listens on the client's fixed service port.
    RESOURCE_LOCK orvalis_service_port)
endif()
