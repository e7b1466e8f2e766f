# Small per-target helpers: warnings, warnings-as-errors and sanitizers.
function(gc_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(GC_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(GC_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(GC_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model the standalone fences in asio's
  # headers; that is a note about the tool, not about this code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT GC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "GC_SANITIZE must be empty, address or thread")
endif()
