zelvo_test(zelvo_desktop_protocol_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_protocol/messages_test.cpp
  LIBS zelvo_host)
