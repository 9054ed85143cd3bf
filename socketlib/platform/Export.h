#pragma once

/// @file
/// Symbols are hidden by default; only what a host may use is exported.

#if defined(_WIN32)
#  if defined(SOCKETLIB_BUILDING)
#    define SOCKETLIB_API __declspec(dllexport)
#  else
#    define SOCKETLIB_API __declspec(dllimport)
#  endif
#else
/// Marks what the library exports: a visible symbol here, the DLL's export or import on
/// Windows.
#  define SOCKETLIB_API __attribute__((visibility("default")))
#endif
