zelvo_test(zelvo_machine_store_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_store/protected_file_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_store/journal_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_store/registration_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_store/peer_trust_test.cpp
  LIBS zelvo_host)
zelvo_test(zelvo_machine_store_concurrency_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_store/concurrency_test.cpp
  LIBS zelvo_host)
