# Per-target settings shared by the project's own targets (never directory-wide flags).

# Warnings and sanitizers for one of our targets.
function(socketlib_target_defaults target)
  # A host's override whose signature differs from the hook's declares a new function that
  # the library never calls: hiding a virtual is an error in every target of ours.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Woverloaded-virtual
                                           -Werror=overloaded-virtual)
  if(WIN32)
    # windows.h would otherwise define min and max as macros.
    target_compile_definitions(${target} PRIVATE NOMINMAX)
  endif()
  if(SOCKETLIB_SANITIZER)
    target_compile_options(${target} PRIVATE -fsanitize=${SOCKETLIB_SANITIZER}
                                             -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${SOCKETLIB_SANITIZER})
  endif()
endfunction()
