zelvo_test(zelvo_machine_enrollment_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_enrollment/refresh_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
add_dependencies(zelvo_machine_enrollment_tests devserver)

# The enrollment request, reply and actions against the development server and the simulated
# machine's PowerShell.
zelvo_test(zelvo_enrollment_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_enrollment/enrollment_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
target_compile_definitions(zelvo_enrollment_tests PRIVATE
  ZELVO_POWERSHELL_STANDIN="$<TARGET_FILE:zelvo_powershell_standin>")
add_dependencies(zelvo_enrollment_tests devserver zelvo_powershell_standin)
