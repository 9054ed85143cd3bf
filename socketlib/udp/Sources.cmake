target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GroupCore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UdpSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UdpSocket2.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  udp/UdpMode.h udp/UdpSocket.h udp/UdpSocket2.h
)
