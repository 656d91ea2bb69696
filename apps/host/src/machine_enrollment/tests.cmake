zelvo_test(zelvo_machine_enrollment_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_enrollment/refresh_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
add_dependencies(zelvo_machine_enrollment_tests devserver)
