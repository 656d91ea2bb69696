zelvo_test(zelvo_legal_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/legal/legal_test.cpp
  LIBS zelvo_host)
