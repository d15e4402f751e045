# The weather suite: one client program per weather, each in a namespace of
# its own, relaying a game through the weather relay (scripts/weather.sh).
if(ORVALIS_WINDOW AND TARGET orvalis-weather)
  foreach(weather IN ITEMS latency tether stall stall-long blackhole reset refuse gone lid reader)
    add_test(NAME weather_${weather} COMMAND ${CMAKE_SOURCE_DIR}/scripts/weather.sh ${weather})
    set_tests_properties(weather_${weather} PROPERTIES
      ENVIRONMENT "ORVALIS_BUILD_DIR=${CMAKE_BINARY_DIR};ORVALIS_WEATHER_NO_BUILD=1"
      LABELS weather
      TIMEOUT 180)
  endforeach()
endif()
