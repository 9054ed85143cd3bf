# The portable part: the stand-in classes, and the loop's registrations and re-enabling
# rules, written against the contract of Platform.h; and the primitives that are the same
# BSD socket calls on every system (SocketCalls.cpp).
target_sources(socketlib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AsyncSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BufferCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventLoopThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LoopTimer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NotificationRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PtrList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SendGate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketCalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketLayer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WinApp.cpp
)
# What a host includes: the platform vocabulary and the stand-in classes. The contract
# (Platform.h), the poller, the loop's registrations, the test seams and the backends stay
# internal.
list(APPEND SOCKETLIB_PUBLIC_HEADERS
  platform/Export.h platform/BaseTypes.h platform/Types.h platform/EventLoop.h
  platform/EventLoopThread.h platform/AsyncSocket.h platform/SendGate.h platform/Socket.h platform/CString.h
  platform/PtrList.h platform/WinApp.h platform/Win32.h platform/Interlocked.h platform/Winsock.h)

# The backend, chosen by platform. On Windows the system itself provides the Win32 threads,
# events, critical sections and error codes that the POSIX backend stands in for.
if(WIN32)
  target_sources(socketlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/windows/Addresses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/Multicast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/SocketOps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/Startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/ThreadLoop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows/WindowPoller.cpp
  )
  # The public headers are Winsock's, so hosts get Winsock too.
  target_link_libraries(socketlib PUBLIC ws2_32 PRIVATE user32)
else()
  target_sources(socketlib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/posix/Addresses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/EpollPoller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Multicast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/SocketOps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/ThreadLoop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Sync.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posix/Win32Thread.cpp
  )
endif()
