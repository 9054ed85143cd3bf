# The changelog's latest release heading ("## [X.Y.Z] - date") is the version that
# socketlib/Version.h gives the build.
#
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=X.Y.Z -P check_changelog.cmake
file(STRINGS ${CHANGELOG} headings REGEX "^## \\[")
list(GET headings 0 latest)
if(NOT latest MATCHES "^## \\[${VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md's latest heading is \"${latest}\"; the version is ${VERSION}")
endif()
message(STATUS "CHANGELOG.md heads with ${VERSION}")
