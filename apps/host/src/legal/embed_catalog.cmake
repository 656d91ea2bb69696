# cmake -DINPUT=catalog.json -DOUTPUT=catalog_data.cpp -P embed_catalog.cmake
# Writes the bytes of INPUT as the array zelvo::legal::detail::kEmbeddedCatalog.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from catalog.json; do not edit.
#include <cstddef>

namespace zelvo::legal::detail {
extern const unsigned char kEmbeddedCatalog[];
extern const std::size_t kEmbeddedCatalogSize;
const unsigned char kEmbeddedCatalog[] = {
${bytes}
};
const std::size_t kEmbeddedCatalogSize = ${size};
}  // namespace zelvo::legal::detail
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
