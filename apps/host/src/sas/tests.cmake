zelvo_test(zelvo_sas_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/sas/policy_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/sas/secure_attention_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/registry_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/process_query_test.cpp
  LIBS zelvo_host)

# The brokers against in-process clients and against the reference desktop application.
zelvo_test(zelvo_sas_broker_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/sas/broker_test.cpp
  LIBS zelvo_host)
if(TARGET zelvo_desktop_exe OR EXISTS ${CMAKE_SOURCE_DIR}/tools/desktop/CMakeLists.txt)
  add_dependencies(zelvo_sas_broker_tests zelvo_desktop_exe)
endif()
