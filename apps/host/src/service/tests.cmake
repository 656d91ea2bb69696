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

# Service installation and the maintenance modes against the simulated machine's service control
# manager, with a stand-in for the installed service executable; the enrollment through the
# reference desktop application ending with the machine-host service online.
add_executable(zelvo_test_installed_service
  ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/test_installed_service.cpp)
target_link_libraries(zelvo_test_installed_service PRIVATE zelvo_host zelvo_options)
zelvo_test(zelvo_service_installation_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/service/installation_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/service/installation_enroll_test.cpp
  LIBS zelvo_host zelvo_lab)
add_dependencies(zelvo_service_installation_tests zelvo_test_installed_service zelvo_servis
                 zelvo_scm zelvo_desktop_exe devserver)
