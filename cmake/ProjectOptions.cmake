# Warnings are errors in the project's scripts and CI (VANTOR_WERROR=ON there). A plain
# user or distribution build leaves it off, so a warning that a newer or older compiler
# raises, or a distribution's own flags bring out, never stops the build.
option(VANTOR_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(VANTOR_WERROR)
  add_compile_options(-Werror)
endif()

# VANTOR_SANITIZER: empty, "address" (ASan + UBSan) or "thread" (TSan).
set(VANTOR_SANITIZER "" CACHE STRING "Sanitizer build: empty, address or thread")
if(VANTOR_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTOR_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VANTOR_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown VANTOR_SANITIZER '${VANTOR_SANITIZER}'")
endif()
