#pragma once

/// @file
/// The library's version. The build takes its version, and the shared library's SONAME
/// (the major number), from these three lines; a host compares them at build time.

/// Major version: a change of it breaks hosts built against an earlier one (the SONAME).
#define SOCKETLIB_VERSION_MAJOR 0
/// Minor version: additions that keep every host built against an earlier minor version.
#define SOCKETLIB_VERSION_MINOR 1
/// Patch version: fixes alone.
#define SOCKETLIB_VERSION_PATCH 0

/// The version as one number, major × 10000 + minor × 100 + patch, for `#if` tests.
#define SOCKETLIB_VERSION \
  (SOCKETLIB_VERSION_MAJOR * 10000 + SOCKETLIB_VERSION_MINOR * 100 + SOCKETLIB_VERSION_PATCH)
