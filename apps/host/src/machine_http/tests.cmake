zelvo_test(zelvo_machine_http_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_http/server_client_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_http/devserver_exchange_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
add_dependencies(zelvo_machine_http_tests devserver)

zelvo_test(zelvo_signaling_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_http/signaling_test.cpp
  LIBS zelvo_host zelvo_scripted_server)
