zelvo_test(zelvo_service_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/service/install_checks_test.cpp
  LIBS zelvo_host)

# A stand-in for the desktop application's interactive copy: stays up until ended.
add_executable(zelvo_test_desktop ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/test_desktop.cpp)
target_link_libraries(zelvo_test_desktop PRIVATE zelvo_options)

zelvo_test(zelvo_service_lifecycle_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/service/lifecycle_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_service_lifecycle_tests zelvo_test_desktop zelvo_servis)
zelvo_test(zelvo_service_flavour_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/service/flavours_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_service_flavour_tests zelvo_test_desktop zelvo_servis zelvo_scm)
