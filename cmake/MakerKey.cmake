# The maker's one Ed25519 key pair, included once from the top level. It signs the protected runtime and the
# application bundle's manifest. Sets QUENVAR_MAKER_SIGNING_KEY_FILE (the PEM private key) and
# QUENVAR_MAKER_PUBLIC_KEY_HEX (the raw public key, 64 lower-case hexadecimal digits) and
# QUENVAR_MAKER_PUBLIC_KEY_BASE64 (the base64 line of its PEM form, as the installer's bootstrap writes it out).
# QUENVAR_MAKER_PUBLIC_KEY is what the helper and the bootstrap verify with. Without a signing key configure makes a
# development pair in the build tree, which is never committed.
set(QUENVAR_MAKER_SIGNING_KEY "" CACHE FILEPATH "The maker's Ed25519 private key (PEM) that signs the runtime and the bundle")
set(QUENVAR_MAKER_PUBLIC_KEY "" CACHE STRING
    "The maker's Ed25519 public key as 64 hexadecimal digits; empty: that of the signing key")
find_program(QUENVAR_OPENSSL_PROGRAM openssl REQUIRED)
set(makerKeyDirectory "${CMAKE_BINARY_DIR}/maker-key")
file(MAKE_DIRECTORY "${makerKeyDirectory}")
if(QUENVAR_MAKER_SIGNING_KEY)
    set(makerSigningKey "${QUENVAR_MAKER_SIGNING_KEY}")
else()
    set(makerSigningKey "${makerKeyDirectory}/development-maker-key.pem")
    if(NOT EXISTS "${makerSigningKey}")
        execute_process(COMMAND "${QUENVAR_OPENSSL_PROGRAM}" genpkey -algorithm ED25519 -out "${makerSigningKey}"
            RESULT_VARIABLE made ERROR_VARIABLE madeError)
        if(NOT made EQUAL 0)
            message(FATAL_ERROR "The development signing key could not be made: ${madeError}")
        endif()
        file(CHMOD "${makerSigningKey}" PERMISSIONS OWNER_READ OWNER_WRITE)
        message(STATUS "Made a development signing key (runtime and bundle): ${makerSigningKey}")
    endif()
endif()
execute_process(COMMAND "${QUENVAR_OPENSSL_PROGRAM}" pkey -in "${makerSigningKey}" -pubout -outform DER
    -out "${makerKeyDirectory}/public-key.der" RESULT_VARIABLE derived ERROR_VARIABLE derivedError)
if(NOT derived EQUAL 0)
    message(FATAL_ERROR "The signing key ${makerSigningKey} cannot be read: ${derivedError}")
endif()
file(READ "${makerKeyDirectory}/public-key.der" publicKeyDer HEX)
# An Ed25519 SubjectPublicKeyInfo: a fixed 12-byte prefix, then the raw 32-byte key.
string(LENGTH "${publicKeyDer}" publicKeyDerLength)
string(SUBSTRING "${publicKeyDer}" 0 24 publicKeyPrefix)
if(NOT publicKeyDerLength EQUAL 88 OR NOT publicKeyPrefix STREQUAL "302a300506032b6570032100")
    message(FATAL_ERROR "The signing key ${makerSigningKey} is not an Ed25519 key")
endif()
string(SUBSTRING "${publicKeyDer}" 24 64 signingPublicKey)
if(QUENVAR_MAKER_PUBLIC_KEY)
    string(TOLOWER "${QUENVAR_MAKER_PUBLIC_KEY}" makerPublicKey)
    if(NOT makerPublicKey STREQUAL signingPublicKey)
        message(FATAL_ERROR "QUENVAR_MAKER_PUBLIC_KEY is not the public key of QUENVAR_MAKER_SIGNING_KEY")
    endif()
else()
    set(makerPublicKey "${signingPublicKey}")
endif()
set(QUENVAR_MAKER_PUBLIC_KEY_HEX "${makerPublicKey}")
set(QUENVAR_MAKER_SIGNING_KEY_FILE "${makerSigningKey}")

execute_process(COMMAND "${QUENVAR_OPENSSL_PROGRAM}" pkey -in "${makerSigningKey}" -pubout
    OUTPUT_VARIABLE publicKeyPem RESULT_VARIABLE derived ERROR_VARIABLE derivedError)
string(REGEX MATCH "\n([A-Za-z0-9+/=]+)\n" publicKeyLine "${publicKeyPem}")
if(NOT derived EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "The signing key ${makerSigningKey} gives no PEM public key: ${derivedError}")
endif()
set(QUENVAR_MAKER_PUBLIC_KEY_BASE64 "${CMAKE_MATCH_1}")
