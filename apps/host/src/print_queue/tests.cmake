# The simulated machine's PowerShell, which tests install into Windows/System32 of their machine.
add_executable(zelvo_powershell_standin ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/powershell_standin.cpp)
set_target_properties(zelvo_powershell_standin PROPERTIES OUTPUT_NAME "powershell.exe" SUFFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standin)
target_link_libraries(zelvo_powershell_standin PRIVATE zelvo_host zelvo_options)

zelvo_test(zelvo_print_queue_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/print_queue/print_queue_test.cpp
  LIBS zelvo_host)
target_compile_definitions(zelvo_print_queue_tests PRIVATE
  ZELVO_POWERSHELL_STANDIN="$<TARGET_FILE:zelvo_powershell_standin>")
add_dependencies(zelvo_print_queue_tests zelvo_powershell_standin)
