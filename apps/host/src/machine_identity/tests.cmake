zelvo_test(zelvo_machine_identity_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/key_storage_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/machine_identity/machine_identity_test.cpp
  LIBS zelvo_host)
