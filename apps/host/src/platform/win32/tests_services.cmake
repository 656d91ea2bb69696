# The service control manager calls with a probe service started through the real dispatcher, the
# console session and sas.dll, against the system's own facilities (Wine's on the build machine).
# The probe service is found beside the test program.
add_executable(zelvo_win32_service_probe
  ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/win32_service_probe.cpp)
target_link_libraries(zelvo_win32_service_probe PRIVATE zelvo_host zelvo_options)
zelvo_test(zelvo_win32_service_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/services_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_win32_service_tests zelvo_win32_service_probe)
