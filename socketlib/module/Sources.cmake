target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SocketLibApp.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  module/SocketLibApp.h
)
