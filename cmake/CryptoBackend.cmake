# The library behind the digests, the random generator and the Noise primitives, chosen at build
# time: OpenSSL 3 (the Linux default) or libgcrypt (the Windows build, where Debian has no OpenSSL).
# A Linux build with OpenSSL also builds the libgcrypt variant of the crypto libraries when
# libgcrypt is installed (ZELVO_CHECK_GCRYPT), so that both backends meet the same vectors.
if(WIN32)
  set(_zelvo_default_backend gcrypt)
else()
  set(_zelvo_default_backend openssl)
endif()
set(ZELVO_CRYPTO_BACKEND ${_zelvo_default_backend} CACHE STRING
    "Crypto backend of crates/common and crates/crypto: openssl or gcrypt")
set_property(CACHE ZELVO_CRYPTO_BACKEND PROPERTY STRINGS openssl gcrypt)
if(NOT ZELVO_CRYPTO_BACKEND MATCHES "^(openssl|gcrypt)$")
  message(FATAL_ERROR "ZELVO_CRYPTO_BACKEND must be openssl or gcrypt")
endif()
if(WIN32 AND ZELVO_CRYPTO_BACKEND STREQUAL "openssl")
  message(FATAL_ERROR "The Windows build has no OpenSSL: use ZELVO_CRYPTO_BACKEND=gcrypt")
endif()

# zelvo_backend_openssl: OpenSSL's libcrypto (Linux only).
if(NOT WIN32)
  add_library(zelvo_backend_openssl INTERFACE)
  target_link_libraries(zelvo_backend_openssl INTERFACE OpenSSL::Crypto)
endif()

# zelvo_backend_gcrypt: libgcrypt and libgpg-error. gcrypt.h sits in the compiler's own include
# folder in both builds (adding that folder again would break its #include_next chain).
if(WIN32)
  # Static, so that no DLL has to sit beside the programs; bcrypt for the random generator.
  find_library(ZELVO_GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt)
  find_library(ZELVO_GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error)
  set(_zelvo_gcrypt_system_libs bcrypt ws2_32)
else()
  find_library(ZELVO_GCRYPT_LIBRARY NAMES gcrypt)
  find_library(ZELVO_GPG_ERROR_LIBRARY NAMES gpg-error)
  set(_zelvo_gcrypt_system_libs)
endif()
if(ZELVO_GCRYPT_LIBRARY AND ZELVO_GPG_ERROR_LIBRARY)
  add_library(zelvo_backend_gcrypt INTERFACE)
  target_link_libraries(zelvo_backend_gcrypt INTERFACE ${ZELVO_GCRYPT_LIBRARY}
                        ${ZELVO_GPG_ERROR_LIBRARY} ${_zelvo_gcrypt_system_libs})
elseif(ZELVO_CRYPTO_BACKEND STREQUAL "gcrypt")
  message(FATAL_ERROR "libgcrypt not found (Debian: libgcrypt20-dev, or libgcrypt-mingw-w64-dev)")
endif()

add_library(zelvo_crypto_backend INTERFACE)
target_link_libraries(zelvo_crypto_backend INTERFACE zelvo_backend_${ZELVO_CRYPTO_BACKEND})

set(ZELVO_CHECK_GCRYPT OFF)
if(NOT WIN32 AND ZELVO_CRYPTO_BACKEND STREQUAL "openssl" AND TARGET zelvo_backend_gcrypt)
  set(ZELVO_CHECK_GCRYPT ON)
endif()
message(STATUS "Crypto backend: ${ZELVO_CRYPTO_BACKEND} (libgcrypt variant: ${ZELVO_CHECK_GCRYPT})")
