# The legal catalog is compiled into the service: at build time catalog.json becomes a byte array
# in the build directory (generated/legal/catalog_data.cpp) that joins zelvo_host. Edit the
# Markdown sources in documents/ and rerun documents/build_catalog.py to change the catalog.
set(zelvo_catalog_json ${CMAKE_CURRENT_SOURCE_DIR}/src/legal/catalog.json)
set(zelvo_catalog_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/legal/catalog_data.cpp)
add_custom_command(
  OUTPUT ${zelvo_catalog_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${zelvo_catalog_json} -DOUTPUT=${zelvo_catalog_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/src/legal/embed_catalog.cmake
  DEPENDS ${zelvo_catalog_json} ${CMAKE_CURRENT_SOURCE_DIR}/src/legal/embed_catalog.cmake
  COMMENT "Embedding the legal catalog"
  VERBATIM)
target_sources(zelvo_host PRIVATE ${zelvo_catalog_cpp})
