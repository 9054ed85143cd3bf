target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TcpSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListenSocket.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  tcp/TcpSocket.h
  tcp/ListenSocket.h
)
