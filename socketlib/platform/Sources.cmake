target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PtrList.cpp
)
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  platform/Export.h platform/Types.h platform/Platform.h platform/EventLoop.h
  platform/AsyncSocket.h platform/Socket.h platform/CString.h platform/PtrList.h
  platform/WinApp.h)
