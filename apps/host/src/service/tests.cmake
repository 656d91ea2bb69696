zelvo_test(zelvo_service_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/service/install_checks_test.cpp
  LIBS zelvo_host)
