# The Win32 layer's files, security descriptors, sealing, registry, known folders and key storage,
# against the real system calls (under Wine on the build machine).
zelvo_test(zelvo_win32_files_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/files_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/security_descriptor_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/sealing_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/registry_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/key_storage_test.cpp
  LIBS zelvo_host)
