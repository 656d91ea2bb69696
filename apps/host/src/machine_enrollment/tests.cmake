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

# The enrollment through the pipe: the installed reference desktop application starts the
# installed service executable.
zelvo_test(zelvo_enrollment_process_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_enrollment/enrollment_process_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
target_compile_definitions(zelvo_enrollment_process_tests PRIVATE
  ZELVO_POWERSHELL_STANDIN="$<TARGET_FILE:zelvo_powershell_standin>")
add_dependencies(zelvo_enrollment_process_tests devserver zelvo_powershell_standin zelvo_servis)
if(TARGET zelvo_desktop_exe OR EXISTS ${CMAKE_SOURCE_DIR}/tools/desktop/CMakeLists.txt)
  add_dependencies(zelvo_enrollment_process_tests zelvo_desktop_exe)
endif()
