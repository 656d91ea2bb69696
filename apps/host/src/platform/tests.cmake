zelvo_test(zelvo_platform_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/security_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/paths_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/file_security_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/sealing_test.cpp
  LIBS zelvo_host)
zelvo_test(zelvo_system_folder_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/system_folders_test.cpp
  LIBS zelvo_host)
