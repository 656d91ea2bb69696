zelvo_test(zelvo_headless_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/headless/grants_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/headless/session_messages_test.cpp
  LIBS zelvo_host)
zelvo_test(zelvo_session_driver_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/headless/session_driver_test.cpp
  LIBS zelvo_host)
