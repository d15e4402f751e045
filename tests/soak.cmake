# A short soak: the client program relays one game through random cuts of
# the game host's connection for 40 s (scripts/soak.sh; longer on demand).
if(ORVALIS_WINDOW AND TARGET orvalis-soak)
  add_test(NAME soak COMMAND ${CMAKE_SOURCE_DIR}/scripts/soak.sh 40)
  set_tests_properties(soak PROPERTIES
    ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR};ORVALIS_SOAK_NO_BUILD=1"
    LABELS soak
    # Its own network namespace keeps the service port and UDP 6112 apart
    # from the tests beside it.
    TIMEOUT 180
    COST 100)
endif()
