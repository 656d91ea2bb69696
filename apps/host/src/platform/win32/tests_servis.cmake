# ZelvoServis.exe started as a Windows process (under Wine on the build machine): the refusals of
# its modes.
zelvo_test(zelvo_win32_servis_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/servis_modes_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_win32_servis_tests zelvo_servis)
