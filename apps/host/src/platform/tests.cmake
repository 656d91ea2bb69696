zelvo_test(zelvo_platform_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/security_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/paths_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/file_security_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/sealing_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/refusals_test.cpp
  LIBS zelvo_host)
zelvo_test(zelvo_system_folder_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/system_folders_test.cpp
  LIBS zelvo_host)

# The simulated machine's service control manager, with a test service run through the real
# dispatcher by the real manager process.
add_executable(zelvo_test_service ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/test_service.cpp)
target_link_libraries(zelvo_test_service PRIVATE zelvo_host zelvo_options)
zelvo_test(zelvo_service_manager_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/service_manager_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_service_manager_tests zelvo_test_service zelvo_scm)
