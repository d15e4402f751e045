# The weather suite: a few client programs, each in a namespace of its own,
# relaying a game through the weather relay while its weathers follow one
# another (scripts/weather.sh); the weathers are grouped so that the suite
# takes about a minute with one program per group running side by side.
if(ORVALIS_WINDOW AND TARGET orvalis-weather)
  foreach(group IN ITEMS latency,tether stall,stall-long blackhole,reset,refuse lid reader gone)
    string(REPLACE "," "_" name "${group}")
    add_test(NAME weather_${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/weather.sh ${group})
    set_tests_properties(weather_${name} PROPERTIES
      ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR};ORVALIS_WEATHER_NO_BUILD=1"
      LABELS weather
      TIMEOUT 240)
  endforeach()
endif()
