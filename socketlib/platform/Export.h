#pragma once

// Symbols are hidden by default; only what a host may use is exported.
#if defined(_WIN32)
#  if defined(SOCKETLIB_BUILDING)
#    define SOCKETLIB_API __declspec(dllexport)
#  else
#    define SOCKETLIB_API __declspec(dllimport)
#  endif
#else
#  define SOCKETLIB_API __attribute__((visibility("default")))
#endif
