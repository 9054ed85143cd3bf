target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TcpSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListenSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TcpSocket2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListenSocket2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamControl.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  tcp/TcpSocket.h
  tcp/ListenSocket.h
  tcp/TcpSocket2.h
  tcp/ListenSocket2.h
  tcp/ClientLimits.h
)
