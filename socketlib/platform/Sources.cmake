target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AsyncSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLoopThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PtrList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinApp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Addresses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/EventLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/SocketOps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Time.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  platform/Export.h platform/Types.h platform/Platform.h platform/EventLoop.h
  platform/EventLoopThread.h
  platform/AsyncSocket.h platform/Socket.h platform/CString.h platform/PtrList.h
  platform/WinApp.h)
# Win32 threads and synchronisation, multicast sockets.
target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/posix/Multicast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Thread.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS platform/Win32.h)
