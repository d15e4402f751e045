# The release guard (cmake/Release.cmake), by configuring throwaway Linux and
# Windows trees. It configures only, the same in every tree: the sanitizer
# trees leave it out.
if(ORVALIS_SANITIZE STREQUAL "")
  add_test(NAME release_guard COMMAND ${CMAKE_SOURCE_DIR}/tests/release_test.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(release_guard PROPERTIES LABELS process TIMEOUT 300)
endif()
